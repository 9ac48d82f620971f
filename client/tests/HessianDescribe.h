/*
 * Renders a decoded Hessian value tree as a short tag-prefixed string, so a whole reply can be
 * checked with one string comparison. It dispatches on GetType(), casts to the matching wrapper
 * class, and recurses into list items and map entries.
 */
#pragma once
// A compact text of a Hessian value for comparisons in tests.
#include <cstdio>
#include <string>

#include "client/hessian/wrappers.h"

// Writes two uppercase hex digits per byte, so "\x0A\xFF" gives "0AFF". buf has room for the two
// digits and the terminator.
inline std::string Hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

inline std::string Describe(const hessian::wrappers::Object* v) {
    using namespace hessian::wrappers;
    // A null pointer shows as "none", which keeps it apart from a decoded Hessian null, shown as
    // "N".
    if (!v) return "none";
    const std::string& t = v->GetType();
    if (t == "Null") return "N";
    if (t == "Ref") return "R";
    if (t == "Boolean") return static_cast<const Boolean*>(v)->GetValue() ? "T" : "F";
    if (t == "Integer") return "I" + std::to_string(static_cast<const Integer*>(v)->GetValue());
    if (t == "Long") return "L" + std::to_string(static_cast<const Long*>(v)->GetValue());
    if (t == "Date") return "d" + std::to_string(static_cast<const Date*>(v)->GetValue());
    if (t == "Double") {
        char buf[64];
        // %.17g prints enough digits for any double to read back unchanged, so 1.5 gives "D1.5"
        // and values that differ only in the last bit still print differently.
        std::snprintf(buf, sizeof buf, "D%.17g", static_cast<const Double*>(v)->GetValue());
        return buf;
    }
    if (t == "String") {
        // Long texts by their size and start, to keep failure messages readable.
        const std::string& s = static_cast<const String*>(v)->GetValue();
        if (s.size() > 100) return "S" + std::to_string(s.size()) + "'" + s.substr(0, 10) + "...'";
        return "S'" + s + "'";
    }
    if (t == "Xml") return "X'" + static_cast<const Xml*>(v)->GetValue() + "'";
    if (t == "Binary") {
        const std::string& b = static_cast<const Binary*>(v)->GetValue();
        // Shows the full size but only the first eight bytes in hex. Four bytes 1, 2, 3, 4 give
        // "B4:01020304".
        return "B" + std::to_string(b.size()) + ":" + Hex(b.substr(0, 8));
    }
    if (t == "List") {
        std::string out = "[";
        // Every item, the last one included, is followed by a comma. A one-item list reads "[I7,]"
        // and an empty one "[]".
        for (auto* item : static_cast<const List*>(v)->GetValue()) out += Describe(item) + ",";
        return out + "]";
    }
    if (t == "Map") {
        std::string out = "{";
        // Entries follow the map's own iteration order, and keys are printed raw, so an empty key
        // gives "{=T,}".
        for (auto& [key, item] : static_cast<const Map*>(v)->GetValue()) out += key + "=" + Describe(item) + ",";
        return out + "}";
    }
    if (t == "Fault") {
        auto* f = static_cast<const Fault*>(v);
        return "f(" + f->fault_code() + "|" + f->fault_message() + ")";
    }
    // An unknown type name comes out as "?" followed by the name, so a new wrapper type makes a
    // visible mismatch instead of being dropped.
    return "?" + t;
}
