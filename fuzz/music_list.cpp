// The song list "Music2/musiclist.xml" as the download manager reads it from disk at start
// and writes it after each change, on arbitrary bytes.
// Promise: a list that reads is written and read back with the same songs in the same order,
// each with the same id, status and address (the texts the manager keys and updates), and
// the same attributes on the root; writing what was read back gives the same bytes. The file
// is UTF-16, so a name or text that is not valid UTF-8 once read (bytes of no encoding)
// cannot be written as it came: such a list is only held to stay the same from the first
// rewrite on, when that reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/room/MusicList.h"
#include "fuzz/FuzzCheck.h"

namespace {

std::vector<std::string> Songs(const pugi::xml_document& doc) {
    std::vector<std::string> songs;
    pugi::xml_node root = doc.child("musiclist");
    for (pugi::xml_attribute a : root.attributes()) songs.push_back(std::string("@") + a.name() + "=" + a.value());
    for (pugi::xml_node entry : root.children("music")) {
        std::string song;
        for (const char* field : {"musicid", "status", "url"}) {
            song += entry.child(field) ? "+" : "-";
            song += entry.child(field).text().as_string();
            song += '\0';
        }
        songs.push_back(song);
    }
    return songs;
}

// Whether UTF-16 can carry the text: well-formed UTF-8 without surrogates.
bool Utf16Text(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        uint32_t code = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = code << 6 | (d & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Whether every name and text of the tree can be written as it is.
bool Carried(pugi::xml_node node) {
    if (!Utf16Text(node.name()) || !Utf16Text(node.value())) return false;
    for (pugi::xml_attribute a : node.attributes())
        if (!Utf16Text(a.name()) || !Utf16Text(a.value())) return false;
    for (pugi::xml_node child : node.children())
        if (!Carried(child)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pugi::xml_document doc;
    if (!tav::ReadMusicList(std::string(reinterpret_cast<const char*>(data), size), &doc, nullptr)) return 0;
    const std::string written = tav::MusicListText(doc.child("musiclist"));
    pugi::xml_document back;
    const bool readBack = tav::ReadMusicList(written, &back, nullptr);
    if (Carried(doc)) {
        FUZZ_CHECK(readBack, "a written list reads");
        FUZZ_CHECK(Songs(back) == Songs(doc), "the songs read back the same");
        FUZZ_CHECK(tav::MusicListText(back.child("musiclist")) == written, "the list read back writes the same bytes");
    } else if (readBack) {
        const std::string again = tav::MusicListText(back.child("musiclist"));
        pugi::xml_document third;
        FUZZ_CHECK(tav::ReadMusicList(again, &third, nullptr), "a list written twice reads");
        FUZZ_CHECK(Songs(third) == Songs(back), "the songs are stable after one rewrite");
        FUZZ_CHECK(tav::MusicListText(third.child("musiclist")) == again, "the bytes are stable after one rewrite");
    }
    return 0;
}
