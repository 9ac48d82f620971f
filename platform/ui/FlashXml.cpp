/*
 * Parses invoke XML text into a call name and an ordered list of arguments, each kept as its
 * element name and text, and builds the opposite message with string arguments only. Both the name
 * and each argument go through EscapeXml. Nth and FirstKind read the parsed arguments.
 * DecimalValue reads a leading integer and clamps it to the int range.
 */
#include "platform/ui/FlashXml.h"

#include <pugixml.hpp>

#include <climits>

namespace tav::ui {

// Only arguments of the given kind count toward index. With args string "a", number "5", string
// "b", Nth("string", 1) skips the number and returns "b".
std::string FlashInvoke::Nth(std::string_view kind, size_t index) const {
    for (const auto& a : args) {
        if (a.kind == kind) {
            if (index == 0) return a.text;
            --index;
        }
    }
    return {};
}

std::string FlashInvoke::FirstKind() const { return args.empty() ? std::string() : args.front().kind; }

bool ParseFlashInvoke(std::string_view xml, FlashInvoke* out) {
    pugi::xml_document doc;
    // A string of blanks is a value too: keep the text of an element that holds only blanks.
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                         pugi::encoding_utf8))
        return false;
    // Any other root, or text that fails to parse, returns false before *out is written, so the
    // caller's struct keeps its old contents.
    pugi::xml_node invoke = doc.child("invoke");
    if (!invoke) return false;
    FlashInvoke result;
    result.name = invoke.attribute("name").as_string();
    for (pugi::xml_node arg : invoke.child("arguments").children()) {
        // Text, comments and other non-element children between the argument elements are skipped,
        // so they shift no index.
        if (arg.type() != pugi::node_element) continue;
        result.args.push_back(FlashArg{arg.name(), arg.text().as_string()});
    }
    *out = std::move(result);
    return true;
}

std::string EscapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // A reader turns a raw CR (and in attributes tabs and line breaks) into other
            // white space; as character references they arrive as they are.
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string BuildFlashInvoke(std::string_view name, const std::vector<std::string>& stringArgs) {
    std::string xml = "<invoke name=\"" + EscapeXml(name) + "\" returntype=\"xml\"><arguments>";
    for (const auto& a : stringArgs) xml += "<string>" + EscapeXml(a) + "</string>";
    xml += "</arguments></invoke>";
    return xml;
}

int DecimalValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        // Capping at INT_MAX + 1 keeps value inside long long for any number of digits. It also
        // lets "-2147483648" negate to exactly INT_MIN, while "99999999999" gives INT_MAX.
        if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;  // saturate, no overflow
    }
    // A sign with no digits after it, as in "-x", still leaves value at 0, so the result is 0.
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace tav::ui
