/*
 * Provides the non-owning views of List and Map and the decoding of Hessian string bytes into
 * valid UTF-8. The views hand out raw pointers to elements that the containers still own.
 */
#include "client/hessian/wrappers.h"

#include "common/TextConv.h"

namespace hessian::wrappers {

// The pointers stay valid only while the list lives and its elements are not replaced.
std::vector<Object*> List::GetValue() const {
    std::vector<Object*> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.get());
    return out;
}

// Keys are copied in byte order; the values stay owned by the map.
std::map<std::string, Object*> Map::GetValue() const {
    std::map<std::string, Object*> out;
    for (const auto& [key, value] : entries_) out.emplace(key, value.get());
    return out;
}

// Returns null both for a missing key and for a key stored with a null value.
Object* Map::Find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.get();
}

}  // namespace hessian::wrappers

namespace hessian {

// Example: ED A0 BD ED B8 80, two three-byte surrogate sequences, become the units D83D DE00,
// which Utf16ToUtf8 joins into U+1F600. A zero byte ends the text early, so "ab\0c" gives "ab".
std::string HessianStringToText(const wrappers::String& value) {
    const std::string& s = value.GetValue();
    size_t end = s.find('\0');
    if (end == std::string::npos) end = s.size();
    // Decode to UTF-16 units, keeping surrogates from three-byte sequences so that a
    // pair of them joins into one character below; the final conversion replaces
    // what is left unpaired or invalid.
    std::u16string units;
    auto cont = [&](size_t i) { return i < end && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    auto at = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
    size_t i = 0;
    while (i < end) {
        unsigned b = at(i);
        if (b < 0x80) {
            units.push_back(static_cast<char16_t>(b));
            i += 1;
        } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
            units.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (at(i + 1) & 0x3F)));
            i += 2;
        } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
            unsigned cp = ((b & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
            // Overlong three-byte forms are replaced; surrogate values pass through on purpose so
            // a later pair can join.
            units.push_back(cp < 0x800 ? u'\uFFFD' : static_cast<char16_t>(cp));
            i += 3;
        } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            unsigned cp = ((b & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
                          (at(i + 3) & 0x3F);
            if (cp < 0x10000 || cp > 0x10FFFF) {
                units.push_back(u'\uFFFD');
            } else {
                cp -= 0x10000;
                units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            }
            i += 4;
        } else {
            units.push_back(u'\uFFFD');
            i += 1;
        }
    }
    return tav::Utf16ToUtf8(units);
}

}  // namespace hessian
