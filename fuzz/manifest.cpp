// The updater's manifest reader ("q507.tmp"). Byte 0 bit 0 picks the input's form.
// 0: the rest is the manifest's bytes. Promise: a path that could leave the update folder
//    (absolute, a drive, "..", control characters) is never found, whatever the text.
// 1: the rest is records [u8 path length][path][u8 crc length][crc][u8 letter-case bits],
//    written as a manifest with element names in the case the bits choose. Promise: every
//    safe path is found in any ASCII letter case with the CRC of its first entry, and the
//    manifest keeps exactly the safe entries; unsafe ones are never found.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "fuzz/FuzzCheck.h"
#include "updater/VelaCRC.h"

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperText(std::string s) {
    for (char& c : s) c = Upper(c);
    return s;
}

std::string FlipCase(std::string s, uint8_t bits) {
    for (size_t i = 0; i < s.size(); ++i) {
        char& c = s[i];
        if (!(bits >> (i % 8) & 1)) continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// What may be looked up: a relative path inside the update folder.
bool Safe(const std::string& path) {
    if (path.empty() || path[0] == '\\' || path[0] == '/' || path.find(':') != std::string::npos) return false;
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        const unsigned char c = i < path.size() ? static_cast<unsigned char>(path[i]) : '\\';
        if (c < 0x20 || c == 0x7F) return false;
        if (c == '\\' || c == '/') {
            if (part == "..") return false;
            part.clear();
        } else {
            part += static_cast<char>(c);
        }
    }
    return true;
}

bool BlankOnly(const std::string& s) { return s.find_first_not_of(" \t\n") == std::string::npos; }

struct Record {
    std::string path, crc;
    uint8_t caseBits;
};

void RawText(const uint8_t* data, size_t size) {
    tav::updater::CVelaCRC crc;
    crc.LoadManifestBuffer(data, size);
    for (const char* path : {"..\\..\\x", "..", "\\x", "/x", "c:x", "a\\..\\..\\x", "a/../x", "a\\\tb", ""})
        FUZZ_CHECK(!crc.FindManifestCrc(path), "a path that leaves the folder is never found");
    // The input's own tail as a path, so that lookups reach entries it defines.
    const size_t n = size < 64 ? size : 64;
    const std::string tail(reinterpret_cast<const char*>(data) + size - n, n);
    if (crc.FindManifestCrc(tail)) FUZZ_CHECK(Safe(tail), "only a safe path is found");
}

void Written(const uint8_t* data, size_t size) {
    std::vector<Record> records;
    auto text = [&](size_t& at, std::string& out) {
        if (at >= size) return false;
        const size_t n = data[at++];
        if (n > size - at) return false;
        out.assign(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        // The text of an XML file: no NUL, and line ends as the parser leaves them.
        for (char& c : out)
            if (c == '\0' || c == '\r') c = 'x';
        return true;
    };
    for (size_t at = 0; at < size;) {
        Record r;
        if (!text(at, r.path) || !text(at, r.crc) || at >= size) break;
        r.caseBits = data[at++];
        records.push_back(std::move(r));
    }
    pugi::xml_document doc;
    const uint8_t bits = records.empty() ? 0 : records[0].caseBits;
    pugi::xml_node list = doc.append_child(FlipCase("updatefiles", bits).c_str());
    for (const Record& r : records) {
        pugi::xml_node file = list.append_child(FlipCase("file", r.caseBits).c_str());
        file.append_child(FlipCase("updatedir", r.caseBits >> 1).c_str()).text().set(r.path.c_str());
        file.append_child(FlipCase("crc", r.caseBits >> 2).c_str()).text().set(r.crc.c_str());
    }
    std::ostringstream xml;
    doc.save(xml);
    const std::string bytes = xml.str();
    tav::updater::CVelaCRC crc;
    crc.LoadManifestBuffer(bytes.data(), bytes.size());

    size_t kept = 0;
    for (const Record& r : records) kept += Safe(r.path) && !BlankOnly(r.path);
    FUZZ_CHECK(crc.EntryCount() == kept, "the manifest keeps exactly the safe entries");
    for (const Record& r : records) {
        std::optional<std::string> expected;
        if (Safe(r.path) && !BlankOnly(r.path)) {
            for (const Record& first : records) {
                if (Safe(first.path) && UpperText(first.path) == UpperText(r.path)) {
                    expected = BlankOnly(first.crc) ? std::string() : first.crc;
                    break;
                }
            }
        }
        FUZZ_CHECK(crc.FindManifestCrc(FlipCase(r.path, r.caseBits)) == expected,
                   "a path is found in any letter case with its first entry's CRC, an unsafe one never");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) Written(data + 1, size - 1);
    else RawText(data + 1, size - 1);
    return 0;
}
