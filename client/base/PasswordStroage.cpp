/*
 * Keeps remembered login users in a map and persists them as Base64 of UTF-16LE text. Load parses
 * pairs of CR-terminated fields: the first pair is the auto-login flag and the last user, and each
 * later pair is a user and a password. Save rebuilds the file from the map, sorted by user.
 * ReadRawText and WriteRawText pass the decoded text through unchanged for callers that edit it in
 * place. Load must run before Lookup or Users give anything.
 */
#include "client/base/PasswordStroage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "common/AtomicFile.h"
#include "common/Base64.h"
#include "common/TextConv.h"

namespace {
// The file is read whole, up to a size no real store reaches.
constexpr size_t kMaxFileBytes = 1 << 20;
}

CPasswordStroage::CPasswordStroage(std::string programFolder) : folder_(std::move(programFolder)) {}

void CPasswordStroage::Load() {
    std::ifstream in(FilePath(), std::ios::binary);
    if (!in) return;
    std::string encoded;
    encoded.resize(kMaxFileBytes);
    // At most kMaxFileBytes are read, so a longer file is cut off. A failed decode leaves the text
    // empty and no records.
    in.read(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    encoded.resize(static_cast<size_t>(in.gcount()));

    auto bytes = tav::Base64Decode(encoded, kMaxFileBytes);
    std::u16string text = tav::Utf8ToUtf16(tav::Utf16LeBytesToUtf8(bytes.value_or(std::string())));

    bool first = true;
    size_t pos = 0;
    for (;;) {
        size_t cr1 = text.find(u'\r', pos);
        // Example: "1\ralice\rbob\rpw\r" gives autoLogin true, lastUser "alice" and bob mapped to
        // pw. A trailing pair without its second CR is dropped.
        if (cr1 == std::u16string::npos || cr1 + 1 == text.size()) break;
        size_t cr2 = text.find(u'\r', cr1 + 1);
        if (cr2 == std::u16string::npos) break;
        std::string a = tav::Utf16ToUtf8(text.substr(pos, cr1 - pos));
        std::string b = tav::Utf16ToUtf8(text.substr(cr1 + 1, cr2 - cr1 - 1));
        if (first) {
            // Any flag other than "1" turns auto-login off.
            autoLogin = a == "1";
            lastUser = b;
            first = false;
        } else {
            // users_ is not cleared first, so Load merges into the entries already there, and a
            // repeated user keeps its last password.
            users_[a] = b;
        }
        pos = cr2 + 1;
    }
}

bool CPasswordStroage::Save() const {
    std::string text = std::string(autoLogin ? "1" : "0") + "\r" + lastUser + "\r";
    for (const auto& [user, password] : users_) text += user + "\r" + password + "\r";
    // Only the user may read it: it holds passwords.
    return tav::WriteFileAtomically(FilePath(), tav::Base64Encode(tav::Utf8ToUtf16LeBytes(text)), 0600, true) == 0;
}

CPasswordStroage::RawText CPasswordStroage::ReadRawText(std::u16string* text) const {
    text->clear();
    std::ifstream in(FilePath(), std::ios::binary);
    if (!in) return RawText::Missing;
    std::string encoded;
    // The extra byte shows whether the file exceeds the limit, so it is reported instead of being
    // silently cut off.
    encoded.resize(kMaxFileBytes + 1);
    in.read(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    encoded.resize(static_cast<size_t>(in.gcount()));
    if (encoded.size() > kMaxFileBytes) return RawText::Undecodable;
    auto bytes = tav::Base64Decode(encoded, kMaxFileBytes);
    // UTF-16 needs whole two-byte units, so an odd count cannot be decoded.
    if (!bytes || bytes->size() % 2 != 0) return RawText::Undecodable;
    *text = tav::LeBytesToUtf16(*bytes);
    return RawText::Ok;
}

bool CPasswordStroage::WriteRawText(const std::u16string& text) const {
    return tav::WriteFileAtomically(FilePath(), tav::Base64Encode(tav::Utf16ToLeBytes(text)), 0600, true) == 0;
}

bool CPasswordStroage::Lookup(const std::string& user, std::string* password) const {
    auto it = users_.find(user);
    if (it == users_.end()) return false;
    // A null password turns this into a membership test.
    if (password) *password = it->second;
    return true;
}
