#include "client/room/MusicList.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

namespace tav {

namespace {

// Whitespace-only texts (a blank name) and carriage returns stay: the writer puts both back
// as they are, so a name read is the name saved.
constexpr unsigned kParse = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;

// U+FFFF, no character of XML: what stands in for a UTF-16 unit that is no character.
constexpr char kNoCharacter[] = "\xEF\xBF\xBF";

// The code units of a text in the encoding the parser found.
struct Units {
    std::string_view bytes;
    size_t width = 1;
    bool bigEndian = false;

    size_t size() const { return bytes.size() / width; }
    uint32_t operator[](size_t i) const {
        uint32_t value = 0;
        for (size_t k = 0; k < width; ++k) {
            const size_t at = i * width + (bigEndian ? width - 1 - k : k);
            value |= uint32_t{static_cast<uint8_t>(bytes[at])} << (8 * k);
        }
        return value;
    }
};

Units UnitsOf(std::string_view bytes, pugi::xml_encoding encoding) {
    switch (encoding) {
        case pugi::encoding_utf16_le: return {bytes, 2, false};
        case pugi::encoding_utf16_be: return {bytes, 2, true};
        case pugi::encoding_utf32_le: return {bytes, 4, false};
        case pugi::encoding_utf32_be: return {bytes, 4, true};
        default: return {bytes, 1, false};
    }
}

int DigitValue(uint32_t c, bool hex) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (hex && c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (hex && c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// What the parser lets through but no XML holds, "" when nothing. The parser ends a text at
// a NUL (a reference to 0 makes one) and keeps a reference's value in 32 bits, so "&#0;" or
// a value wrapped around would turn a song id into another without a trace.
std::string NotXml(const Units& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 0) return "a NUL character";
        if (text[i] != '&' || i + 1 >= text.size() || text[i + 1] != '#') continue;
        size_t j = i + 2;
        const bool hex = j < text.size() && text[j] == 'x';
        if (hex) ++j;
        const size_t first = j;
        uint64_t value = 0;
        for (int d; j < text.size() && (d = DigitValue(text[j], hex)) >= 0; ++j)
            value = std::min<uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(d), 0x110000);
        if (j == first || j >= text.size() || text[j] != ';') continue;  // no reference: kept as text
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return "a reference to no character";
    }
    return {};
}

// The parser drops a UTF-16 unit that is half a surrogate pair as it decodes, and the text
// holding it would read as another; each such unit becomes U+FFFF, which reaches the
// document, so what holds it is refused. False when there is none.
bool MarkHalfPairs(std::string& bytes, bool bigEndian) {
    const Units units{bytes, 2, bigEndian};
    auto high = [](uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto low = [](uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    bool marked = false;
    for (size_t i = 0; i < units.size(); ++i) {
        if (high(units[i]) && i + 1 < units.size() && low(units[i + 1])) {
            ++i;
        } else if (high(units[i]) || low(units[i])) {
            bytes[2 * i] = bytes[2 * i + 1] = '\xFF';
            marked = true;
        }
    }
    return marked;
}

std::string Print(pugi::xml_node node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

}  // namespace

bool ParseMusicXml(std::string_view text, pugi::xml_document* doc, std::string* error, pugi::xml_encoding encoding) {
    doc->reset();
    pugi::xml_parse_result parsed = doc->load_buffer(text.data(), text.size(), kParse, encoding);
    std::string why = parsed ? NotXml(UnitsOf(text, parsed.encoding)) : parsed.description();
    const bool utf16 = parsed.encoding == pugi::encoding_utf16_le || parsed.encoding == pugi::encoding_utf16_be;
    if (why.empty() && utf16) {
        std::string marked(text);
        if (MarkHalfPairs(marked, parsed.encoding == pugi::encoding_utf16_be)) {
            // Marked, a unit the parser would have dropped from a name may break the markup.
            parsed = doc->load_buffer(marked.data(), marked.size(), kParse, parsed.encoding);
            if (!parsed) why = parsed.description();
        }
    }
    if (why.empty()) return true;
    // Half a document is no request and no list.
    doc->reset();
    if (error) *error = why;
    return false;
}

bool ReadMusicList(const std::string& bytes, pugi::xml_document* doc, std::string* error) {
    if (!ParseMusicXml(bytes, doc, error)) return false;
    // An empty list is a list: the user may have deleted every song.
    return doc->child("musiclist");
}

std::string MusicListText(pugi::xml_node root) {
    pugi::xml_document out;
    pugi::xml_node declaration = out.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-16";
    out.append_copy(root);
    std::ostringstream text;
    out.save(text, "\t", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf16_le);
    return text.str();
}

bool StoresExactly(pugi::xml_node node) {
    const std::string printed = Print(node);
    if (printed.find(kNoCharacter) != std::string::npos) return false;
    pugi::xml_document probe;
    pugi::xml_node root = probe.append_child("musiclist");
    root.append_copy(node);
    pugi::xml_document back;
    return ParseMusicXml(MusicListText(root), &back, nullptr) && Print(back.first_child().first_child()) == printed;
}

}  // namespace tav
