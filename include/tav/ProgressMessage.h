#pragma once
// The progress record the room movie reads from the feed server: a 32-bit little-endian
// text length, then the text "0#<note>#<position>#<level>#<accepted>" without terminator.
// Numbers go out in the C locale whatever the user's locale is.
#include <charconv>
#include <cstdint>
#include <string>

namespace tav {

struct ProgressMessage {
    float note = 0.0f;      // sung note in Hz, 0 when none
    int32_t position = 0;   // music position in ms; negative at the end of the song
    int32_t level = 0;      // voice level
    int32_t accepted = 0;   // percentage of data the seed client accepted
};

// The text alone: "0#%.02f#%d#%d#%d".
inline std::string FormatProgressText(const ProgressMessage& m) {
    char buf[128];
    char* p = buf;
    char* const end = buf + sizeof buf;
    *p++ = '0';
    *p++ = '#';
    p = std::to_chars(p, end, static_cast<double>(m.note), std::chars_format::fixed, 2).ptr;
    for (int32_t v : {m.position, m.level, m.accepted}) {
        *p++ = '#';
        p = std::to_chars(p, end, v).ptr;
    }
    return std::string(buf, p);
}

// The whole record: length then text.
inline std::string EncodeProgressMessage(const ProgressMessage& m) {
    std::string text = FormatProgressText(m);
    const auto n = static_cast<uint32_t>(text.size());
    std::string record;
    record.reserve(4 + text.size());
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    record += text;
    return record;
}

}  // namespace tav
