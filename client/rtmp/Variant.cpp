/*
 * Implements a tagged value that holds a boolean, a sized integer, a double, a date-time, a
 * string, or a map from string keys to child values; the same map type also serves as an array.
 * Scalars live in one 64-bit union, and every assignment clears that union first, so bytes a small
 * type does not use stay zero. Strings, date-times and maps live in heap objects that the variant
 * owns, and copy, move and Reset keep that ownership single. Maps are copied and freed with
 * explicit work lists, so depth never grows the stack. Conversion, lookup and XML rendering read
 * the tree without changing it, and free helpers format text, convert text and test paths.
 */
#include "client/rtmp/Variant.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/TextConv.h"

namespace vela_rtmp {

namespace {

// A shared empty child map lets begin and end on a leaf give an empty range, so iterating over a
// leaf runs zero times.
const Variant::Children& EmptyChildren() {
    static const Variant::Children empty;
    return empty;
}

// Truncation toward zero that never overflows: NaN gives 0, out-of-range values saturate.
int64_t TruncToInt64(double d) {
    if (std::isnan(d)) return 0;
    // 9223372036854775807.0 rounds to 2^63, the first double above INT64_MAX, so every value from
    // there up saturates; -2^63 is exact.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// As a standard stream writes a double with its default settings (six significant digits).
std::string DoubleText(double d) {
    char text[64];
    // Example: 5 gives 5, 0.1 gives 0.1 and 1234567 gives 1.23457e+06.
    auto result = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 6);
    return std::string(text, result.ptr);
}

const char* TypeElementName(VariantType type) {
    switch (type) {
        case V_NULL: return "NULL";
        case V_UNDEFINED: return "UNDEFINED";
        case V_BOOL: return "BOOL";
        case V_INT8: return "INT8";
        case V_INT16: return "INT16";
        case V_INT32: return "INT32";
        case V_INT64: return "INT64";
        case V_UINT8: return "UINT8";
        case V_UINT16: return "UINT16";
        case V_UINT32: return "UINT32";
        case V_UINT64: return "UINT64";
        case V_DOUBLE: return "DOUBLE";
        case V_TIMESTAMP: return "TIMESTAMP";
        case V_DATE: return "DATE";
        case V_TIME: return "TIME";
        case V_STRING: return "STRING";
        case V_NAMED_MAP: return "NAMED_MAP";
        case V_MAP: return "MAP";
        default: return "UNKNOWN";
    }
}

}  // namespace

Variant::Variant(const char* text) { *this = text; }
Variant::Variant(const std::string& text) { *this = text; }

Variant::Variant(const Variant& other) { CopyTree(other); }

// The source is left null, so its destructor frees nothing that has moved.
Variant::Variant(Variant&& other) noexcept : type_(other.type_) {
    raw_ = other.raw_;
    other.type_ = V_NULL;
    other.raw_ = 0;
}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        // The source may live inside this tree: copy it before releasing anything.
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The source's state is taken before Reset. If the source is a child of this tree, Reset frees the
// record that holds it, but the string, date-time or map the source owned was detached first and
// survives.
Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        VariantType type = other.type_;
        uint64_t raw = other.raw_;
        other.type_ = V_NULL;
        other.raw_ = 0;
        Reset();
        type_ = type;
        raw_ = raw;
    }
    return *this;
}

Variant::~Variant() { Reset(); }

Variant& Variant::operator=(bool value) { Reset(); type_ = V_BOOL; bool_ = value; return *this; }
Variant& Variant::operator=(int8_t value) { Reset(); type_ = V_INT8; i8_ = value; return *this; }
Variant& Variant::operator=(int16_t value) { Reset(); type_ = V_INT16; i16_ = value; return *this; }
Variant& Variant::operator=(int32_t value) { Reset(); type_ = V_INT32; i32_ = value; return *this; }
Variant& Variant::operator=(int64_t value) { Reset(); type_ = V_INT64; i64_ = value; return *this; }
Variant& Variant::operator=(uint8_t value) { Reset(); type_ = V_UINT8; u8_ = value; return *this; }
Variant& Variant::operator=(uint16_t value) { Reset(); type_ = V_UINT16; u16_ = value; return *this; }
Variant& Variant::operator=(uint32_t value) { Reset(); type_ = V_UINT32; u32_ = value; return *this; }
Variant& Variant::operator=(uint64_t value) { Reset(); type_ = V_UINT64; u64_ = value; return *this; }
Variant& Variant::operator=(double value) { Reset(); type_ = V_DOUBLE; double_ = value; return *this; }
Variant& Variant::operator=(const char* text) { return *this = std::string(text ? text : ""); }

Variant& Variant::operator=(const std::string& text) {
    // Allocating before Reset keeps this working when text is this variant's own string.
    auto* copy = new std::string(text);
    Reset();
    type_ = V_STRING;
    string_ = copy;
    return *this;
}

Variant& Variant::operator=(const VariantDateTime& value) {
    auto* copy = new VariantDateTime(value);
    Reset();
    type_ = V_TIMESTAMP;
    dateTime_ = copy;
    return *this;
}

void Variant::Reset() {
    switch (type_) {
        case V_TIMESTAMP:
        case V_DATE:
        case V_TIME:
            delete dateTime_;
            break;
        case V_STRING:
            delete string_;
            break;
        case V_MAP:
        case V_NAMED_MAP: {
            // Frees the tree without recursion, however deep it is: every child map is
            // detached from its parent before the parent's record is deleted.
            std::vector<MapRecord*> pending{map_};
            while (!pending.empty()) {
                MapRecord* record = pending.back();
                pending.pop_back();
                for (auto& [key, child] : record->children) {
                    if (child.IsMap()) {
                        pending.push_back(child.map_);
                        // Nulling the child makes the record's own destructor skip that child's
                        // map, which stays queued and is freed exactly once.
                        child.type_ = V_NULL;
                        child.raw_ = 0;
                    }
                }
                delete record;
            }
            break;
        }
        default:
            break;
    }
    type_ = V_NULL;
    raw_ = 0;
}

void Variant::CopyNode(const Variant& source) {
    Reset();
    switch (source.type_) {
        case V_TIMESTAMP:
        case V_DATE:
        case V_TIME:
            dateTime_ = new VariantDateTime(*source.dateTime_);
            break;
        case V_STRING:
            string_ = new std::string(*source.string_);
            break;
        case V_MAP:
        case V_NAMED_MAP:
            // A map node starts empty; CopyTree fills in its children.
            map_ = new MapRecord{source.map_->typeName, {}, source.map_->isArray};
            break;
        default:
            // Scalars copy the whole union, which carries the zero bytes along.
            raw_ = source.raw_;
            break;
    }
    type_ = source.type_;
}

void Variant::CopyTree(const Variant& source) {
    // Copies without recursion: each map's children are created as nodes and queued.
    std::vector<std::pair<const Variant*, Variant*>> pending{{&source, this}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        to->CopyNode(*from);
        if (!from->IsMap()) continue;
        Children& target = to->map_->children;
        for (const auto& [key, child] : from->map_->children) {
            // The source children arrive in key order, so hinting at the end inserts each one in
            // constant time.
            auto it = target.emplace_hint(target.end(), key, Variant());
            // The target element's address stays valid because map nodes never move.
            pending.emplace_back(&child, &it->second);
        }
    }
}

bool Variant::AsBool() const {
    if (type_ == V_BOOL) return bool_;
    if (IsNumber()) return raw_ != 0;
    return false;
}

uint8_t Variant::AsUInt8() const {
    // Integers and booleans keep only the low byte, so 300 gives 44 and -1 gives 255; doubles are
    // truncated first, so 3.9 gives 3.
    if (type_ >= V_BOOL && type_ <= V_UINT64) return static_cast<uint8_t>(raw_ & 0xFF);
    if (type_ == V_DOUBLE) return static_cast<uint8_t>(TruncToInt64(double_));
    return 0;
}

int16_t Variant::AsInt16() const {
    switch (type_) {
        case V_BOOL:
        case V_UINT8: return static_cast<int16_t>(raw_ & 0xFF);
        case V_INT8: return i8_;
        case V_INT16:
        case V_INT32:
        case V_INT64:
        case V_UINT16:
        case V_UINT32:
        // Wider integers keep their low 16 bits: 70000 (0x11170) gives 4464.
        case V_UINT64: return static_cast<int16_t>(raw_ & 0xFFFF);
        case V_DOUBLE: return static_cast<int16_t>(TruncToInt64(double_));
        default: return 0;
    }
}

int32_t Variant::AsInt32() const {
    switch (type_) {
        case V_BOOL:
        case V_UINT8: return static_cast<int32_t>(raw_ & 0xFF);
        case V_INT8: return i8_;
        case V_INT16: return i16_;
        case V_UINT16: return u16_;
        case V_INT32:
        case V_INT64:
        case V_UINT32:
        // A UINT64 holding 0x100000005 gives 5.
        case V_UINT64: return static_cast<int32_t>(raw_ & 0xFFFFFFFFu);
        case V_DOUBLE: return static_cast<int32_t>(TruncToInt64(double_));
        default: return 0;
    }
}

uint32_t Variant::AsUInt32() const {
    // A double is truncated to 64 bits before the 32-bit cut: 4294967295.0 gives 4294967295, and
    // -1.0 gives 4294967295 too.
    if (type_ == V_DOUBLE) return static_cast<uint32_t>(TruncToInt64(double_));
    return static_cast<uint32_t>(AsInt32());
}

double Variant::AsDouble() const {
    switch (type_) {
        case V_BOOL: return bool_ ? 1.0 : 0.0;
        case V_INT8: return i8_;
        case V_INT16: return i16_;
        case V_INT32: return i32_;
        case V_INT64: return static_cast<double>(i64_);
        case V_UINT8: return u8_;
        case V_UINT16: return u16_;
        case V_UINT32: return u32_;
        case V_UINT64: return static_cast<double>(u64_);
        case V_DOUBLE: return double_;
        default: return 0.0;
    }
}

VariantDateTime Variant::AsDateTime() const {
    // Other types give a default-constructed date-time.
    if (type_ == V_TIMESTAMP || type_ == V_DATE || type_ == V_TIME) return *dateTime_;
    return {};
}

std::string Variant::AsText() const {
    char text[64];
    switch (type_) {
        case V_BOOL: return bool_ ? "true" : "false";
        case V_TIMESTAMP:
            // The year is counted from 1900 and the month from 0; the millisecond part is always
            // written as 000.
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", dateTime_->year + 1900,
                          dateTime_->month + 1, dateTime_->day, dateTime_->hour, dateTime_->minute,
                          dateTime_->second, 0);
            return text;
        case V_DATE:
            std::snprintf(text, sizeof text, "%04d-%02d-%02d", dateTime_->year + 1900, dateTime_->month + 1,
                          dateTime_->day);
            return text;
        case V_TIME:
            std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", dateTime_->hour, dateTime_->minute,
                          dateTime_->second, 0);
            return text;
        case V_STRING: return *string_;
        default:
            // Numbers are printed as a double with six significant digits, so an INT64 of 1234567
            // reads 1.23457e+06.
            if (IsNumber()) return DoubleText(AsDouble());
            return {};
    }
}

std::string Variant::IndexKey(uint32_t index) {
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof digits, index);
    return std::string(kIndexKeyPrefix).append(digits, result.ptr);
}

Variant& Variant::operator[](std::string_view key) {
    // Indexing null makes an empty map, so a tree can be built by assigning through nested keys.
    if (type_ == V_NULL) {
        map_ = new MapRecord;
        type_ = V_MAP;
    }
    // Indexing a leaf is outside the contract; a leaf is turned into a map rather than misread.
    if (!IsMap()) {
        Reset();
        map_ = new MapRecord;
        type_ = V_MAP;
    }
    Children& children = map_->children;
    auto it = children.find(key);
    // A missing key is added as a null child and returned for the caller to fill.
    if (it == children.end()) it = children.emplace(std::string(key), Variant()).first;
    return it->second;
}

Variant& Variant::operator[](uint32_t index) { return (*this)[IndexKey(index)]; }

Variant& Variant::operator[](const Variant& key) {
    if (key.type_ == V_STRING) {
        std::string copy = *key.string_;  // the key may live inside this tree
        return (*this)[std::string_view(copy)];
    }
    // Booleans, numbers and date-times become the prefix plus their text, so the UINT32 3 reaches
    // the same child as IndexKey(3); any other key type addresses the empty-string key.
    if ((key.type_ >= V_BOOL && key.type_ <= V_DOUBLE) ||
        (key.type_ >= V_TIMESTAMP && key.type_ <= V_TIME))
        return (*this)[kIndexKeyPrefix + key.AsText()];
    return (*this)[std::string_view()];
}

bool Variant::HasKey(std::string_view key) const { return Find(key) != nullptr; }

const Variant* Variant::Find(std::string_view key) const {
    if (!IsMap()) return nullptr;
    auto it = map_->children.find(key);
    return it == map_->children.end() ? nullptr : &it->second;
}

void Variant::RemoveKey(std::string_view key) {
    if (!IsMap()) return;
    auto it = map_->children.find(key);
    if (it != map_->children.end()) map_->children.erase(it);
}

uint32_t Variant::MapSize() const { return IsMap() ? static_cast<uint32_t>(map_->children.size()) : 0; }

Variant::Children::iterator Variant::begin() {
    if (IsMap()) return map_->children.begin();
    // Nothing is ever inserted through this iterator; the cast only matches the non-const return
    // type, and the range is empty.
    return const_cast<Children&>(EmptyChildren()).begin();
}
Variant::Children::iterator Variant::end() {
    if (IsMap()) return map_->children.end();
    return const_cast<Children&>(EmptyChildren()).end();
}
Variant::Children::const_iterator Variant::begin() const {
    return IsMap() ? map_->children.cbegin() : EmptyChildren().cbegin();
}
Variant::Children::const_iterator Variant::end() const {
    return IsMap() ? map_->children.cend() : EmptyChildren().cend();
}

void Variant::MarkArray() {
    if (type_ == V_NULL) {
        map_ = new MapRecord;
        type_ = V_MAP;
    }
    // A named map is left as it is.
    if (type_ == V_MAP) map_->isArray = true;
}

bool Variant::IsArray() const { return IsMap() && map_->isArray; }

void Variant::AppendItem(const Variant& value) {
    // The copy is taken before MarkArray, which may turn a null into a map. The new item's key is
    // the current size, so a two-item array gets IndexKey(2).
    Variant copy(value);  // the value may live inside this tree
    MarkArray();
    (*this)[MapSize()] = std::move(copy);
}

void Variant::SetTypeName(const std::string& name) {
    if (!IsMap()) return;
    // A plain map becomes a named map; a leaf is left unchanged.
    type_ = V_NAMED_MAP;
    map_->typeName = name;
}

std::string Variant::TypeName() const { return IsMap() ? map_->typeName : std::string(); }

bool Variant::TypeDiffers(VariantType type) const {
    // V_NUMERIC matches any number type; every other type must match exactly.
    if (type == V_NUMERIC) return !IsNumber();
    return type != type_;
}

// Equality compares the rendered XML, so type, key names, type name and array flag all count:
// INT32 5 and DOUBLE 5 differ.
bool Variant::operator==(const Variant& other) const { return ToXML() == other.ToXML(); }

std::string Variant::ToXML(const std::string& name, int indent) const {
    std::string out;
    AppendXml(out, name, indent, 0);
    return out;
}

void Variant::AppendXml(std::string& out, const std::string& name, int indent, int depth) const {
    // Four spaces per level; a negative indent prints none at the top level.
    const std::string prefix(static_cast<size_t>(indent < 0 ? 0 : indent) * 4, ' ');
    const char* element = TypeElementName(type_);
    out += prefix;
    out += '<';
    out += element;
    out += " name=\"";
    out += name;
    out += '"';
    if (IsMap()) {
        if (type_ == V_NAMED_MAP) {
            out += " typeName=\"";
            out += map_->typeName;
            out += '"';
        }
        out += " isArray=\"";
        out += map_->isArray ? '1' : '0';
        out += "\">\n";
        // Past kMaxXmlDepth the children are replaced by an ellipsis line, which bounds the
        // recursion.
        if (depth >= kMaxXmlDepth) {
            out += prefix + "    ...\n";
        } else {
            for (const auto& [key, child] : map_->children) {
                child.AppendXml(out, key, indent + 1, depth + 1);
                out += '\n';
            }
        }
        out += prefix;
        out += "</";
        out += element;
        out += '>';
        return;
    }
    out += '>';
    // Null, undefined and unknown types render with an empty element body.
    if (type_ == V_BOOL || IsNumber() || type_ == V_STRING ||
        (type_ >= V_TIMESTAMP && type_ <= V_TIME))
        out += AsText();
    out += "</";
    out += element;
    out += '>';
}

std::string VFormatText(const char* format, va_list args) {
    char text[4095];  // at most 4094 characters and the terminator
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return {};
    // n is the untruncated length, so a 5000-character result returns only its first 4094
    // characters.
    return std::string(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormatText(format, args);
    va_end(args);
    return text;
}

std::u16string AnsiToWide(const char* text, size_t length) {
    if (!text) return {};
    // Only the bytes before the first NUL within length are converted.
    return tav::Utf8ToUtf16(std::string_view(text, strnlen(text, length)));
}

bool FileExists(const std::string& path) {
    struct stat status;
    // True for any path that stat can resolve, directories included.
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace vela_rtmp
