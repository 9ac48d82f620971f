/*
 * Keeps remembered logins in the file at FilePath(): an auto-login flag, the last user, and one
 * password per user, stored as \r-terminated fields in UTF-16LE, then Base64. Load parses the file
 * into these fields and users_, Save writes them back in the same form, and Lookup answers from
 * users_ only. ReadRawText and WriteRawText move the decoded UTF-16 text as a whole; the writer
 * replaces the file through a renamed temporary.
 */
#include "client/PasswordStroage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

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
    in.read(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    encoded.resize(static_cast<size_t>(in.gcount()));

    auto bytes = tav::Base64Decode(encoded, kMaxFileBytes);
    std::u16string text = tav::Utf8ToUtf16(tav::Utf16LeBytesToUtf8(bytes.value_or(std::string())));

    // Fields come in pairs, each ending in \r. For "1\rU\rV\rP\r" the first pair sets autoLogin
    // true and lastUser U, and the second sets users_[V] = P. A last pair without its closing \r
    // is dropped, and a repeated user keeps the later password.
    bool first = true;
    size_t pos = 0;
    for (;;) {
        size_t cr1 = text.find(u'\r', pos);
        if (cr1 == std::u16string::npos || cr1 + 1 == text.size()) break;
        size_t cr2 = text.find(u'\r', cr1 + 1);
        if (cr2 == std::u16string::npos) break;
        std::string a = tav::Utf16ToUtf8(text.substr(pos, cr1 - pos));
        std::string b = tav::Utf16ToUtf8(text.substr(cr1 + 1, cr2 - cr1 - 1));
        if (first) {
            autoLogin = a == "1";
            lastUser = b;
            first = false;
        } else {
            users_[a] = b;
        }
        pos = cr2 + 1;
    }
}

bool CPasswordStroage::Save() const {
    std::string text = std::string(autoLogin ? "1" : "0") + "\r" + lastUser + "\r";
    for (const auto& [user, password] : users_) text += user + "\r" + password + "\r";
    std::string encoded = tav::Base64Encode(tav::Utf8ToUtf16LeBytes(text));
    // Only the user may read it: it holds passwords.
    int fd = open(FilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // open applies 0600 only when it creates the file, so fchmod also narrows the mode of a file
    // that already exists.
    fchmod(fd, 0600);
    const char* p = encoded.data();
    size_t left = encoded.size();
    // write may take only part of the buffer or be interrupted; EINTR is retried, and any other
    // failure leaves left above 0, so the result is false.
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    return close(fd) == 0 && left == 0;
}

CPasswordStroage::RawText CPasswordStroage::ReadRawText(std::u16string* text) const {
    text->clear();
    std::ifstream in(FilePath(), std::ios::binary);
    if (!in) return RawText::Missing;
    std::string encoded;
    // Reading one byte past the limit tells a file over the limit apart from one exactly at it.
    encoded.resize(kMaxFileBytes + 1);
    in.read(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    encoded.resize(static_cast<size_t>(in.gcount()));
    if (encoded.size() > kMaxFileBytes) return RawText::Undecodable;
    auto bytes = tav::Base64Decode(encoded, kMaxFileBytes);
    // Each UTF-16 unit takes two bytes, low byte first, so an odd count cannot be text; bytes 0x41
    // 0x00 give u'A'.
    if (!bytes || bytes->size() % 2 != 0) return RawText::Undecodable;
    for (size_t i = 0; i < bytes->size(); i += 2) {
        text->push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    }
    return RawText::Ok;
}

bool CPasswordStroage::WriteRawText(const std::u16string& text) const {
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    const std::string encoded = tav::Base64Encode(bytes);
    const std::string temp = FilePath() + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    const char* p = encoded.data();
    size_t left = encoded.size();
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    bool ok = fsync(fd) == 0 && left == 0;
    // close is evaluated first, so it runs even when the write or fsync failed.
    ok = close(fd) == 0 && ok;
    // rename replaces the store in one step, so the old file stays whole until then; on any
    // failure the temporary is removed.
    if (!ok || rename(temp.c_str(), FilePath().c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool CPasswordStroage::Lookup(const std::string& user, std::string* password) const {
    auto it = users_.find(user);
    if (it == users_.end()) return false;
    // password may be null, to ask only whether the user is stored.
    if (password) *password = it->second;
    return true;
}
