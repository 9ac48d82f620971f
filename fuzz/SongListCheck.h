#pragma once
// What the song list targets share: a judge, written apart from the list's own code, of
// whether the UTF-16 list can keep a song as it is, and the songs of a list as comparable
// texts.
#include <pugixml.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tav_fuzz {

// Whether UTF-16 and XML can carry the text: well-formed UTF-8 of characters, no surrogates,
// no U+FFFE or U+FFFF.
inline bool CarriedText(const std::string& text) {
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
        if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
            code == 0xFFFF)
            return false;
        i += n;
    }
    return true;
}

// Whether every name and text in the node can be carried.
inline bool Carried(pugi::xml_node node) {
    if (!CarriedText(node.name()) || !CarriedText(node.value())) return false;
    for (pugi::xml_attribute a : node.attributes())
        if (!CarriedText(a.name()) || !CarriedText(a.value())) return false;
    for (pugi::xml_node child : node.children())
        if (!Carried(child)) return false;
    return true;
}

// Whether some element in the node holds a whitespace-only text beside other nodes: read
// back, it looks like the list's own indentation and is dropped with it.
inline bool WhitespaceBeside(pugi::xml_node node) {
    for (pugi::xml_node child : node.children()) {
        const std::string value = child.value();
        if (child.type() == pugi::node_pcdata && (child.previous_sibling() || child.next_sibling()) &&
            value.find_first_not_of(" \t\r\n") == std::string::npos)
            return true;
        if (WhitespaceBeside(child)) return true;
    }
    return false;
}

// Whether the list can keep the song as it is.
inline bool Keepable(pugi::xml_node song) { return Carried(song) && !WhitespaceBeside(song); }

inline std::string Print(pugi::xml_node node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

inline std::string IdOf(pugi::xml_node song) { return song.child("musicid").text().as_string(); }

// Each <music> of the root, whole, with the text of its status cut out: the worker changes
// statuses at any moment.
inline std::vector<std::string> SongsBesideStatus(pugi::xml_node root) {
    std::vector<std::string> songs;
    for (pugi::xml_node song : root.children("music")) {
        pugi::xml_document copy;
        pugi::xml_node c = copy.append_copy(song);
        c.child("status").remove_children();
        songs.push_back(Print(c));
    }
    return songs;
}

}  // namespace tav_fuzz
