#pragma once
// The typed value tree into which every RTMP message is decoded and from which it is encoded:
// leaves (null, undefined, boolean, integers, double, date-time, byte string) and ordered maps
// with byte-string keys. Arrays are maps keyed "__index__value__<i>".
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vela_rtmp {

enum VariantType : uint32_t {
    V_NULL = 1,
    V_UNDEFINED = 2,
    V_BOOL = 3,
    V_INT8 = 4,
    V_INT16 = 5,
    V_INT32 = 6,
    V_INT64 = 7,
    V_UINT8 = 8,
    V_UINT16 = 9,
    V_UINT32 = 10,
    V_UINT64 = 11,
    V_DOUBLE = 12,
    V_NUMERIC = 13,  // only for TypeDiffers: any of V_INT8..V_DOUBLE
    V_TIMESTAMP = 14,
    V_DATE = 15,
    V_TIME = 16,
    V_STRING = 17,
    V_NAMED_MAP = 18,
    V_MAP = 19,
};

// A broken-down calendar time, laid out as the C library's struct tm begins.
struct VariantDateTime {
    int32_t second = 0;
    int32_t minute = 0;
    int32_t hour = 0;
    int32_t day = 0;    // 1..31
    int32_t month = 0;  // 0..11
    int32_t year = 0;   // minus 1900
    int32_t weekDay = 0;
    int32_t yearDay = 0;
    int32_t dst = 0;
};

inline constexpr char kIndexKeyPrefix[] = "__index__value__";
// Deepest nesting that ToXML writes out in full; deeper maps are written as "...".
inline constexpr int kMaxXmlDepth = 128;

class Variant {
public:
    using Children = std::map<std::string, Variant, std::less<>>;

    Variant() = default;
    explicit Variant(const char* text);
    explicit Variant(const std::string& text);
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    virtual ~Variant();

    Variant& operator=(bool value);
    Variant& operator=(int8_t value);
    Variant& operator=(int16_t value);
    Variant& operator=(int32_t value);
    Variant& operator=(int64_t value);
    Variant& operator=(uint8_t value);
    Variant& operator=(uint16_t value);
    Variant& operator=(uint32_t value);
    Variant& operator=(uint64_t value);
    Variant& operator=(double value);
    Variant& operator=(const char* text);
    Variant& operator=(const std::string& text);
    Variant& operator=(const VariantDateTime& value);  // stored as V_TIMESTAMP

    void Reset();
    VariantType Type() const { return type_; }
    bool IsMap() const { return type_ == V_MAP || type_ == V_NAMED_MAP; }
    bool IsNumber() const { return type_ >= V_INT8 && type_ <= V_DOUBLE; }

    bool AsBool() const;
    uint8_t AsUInt8() const;
    int16_t AsInt16() const;
    int32_t AsInt32() const;
    uint32_t AsUInt32() const;
    double AsDouble() const;
    VariantDateTime AsDateTime() const;
    std::string AsText() const;

    // A null Variant becomes an empty map first; a missing child is created as null.
    // Must only be used on null or map Variants.
    Variant& operator[](std::string_view key);
    Variant& operator[](uint32_t index);
    Variant& operator[](const Variant& key);
    bool HasKey(std::string_view key) const;
    // The child under a key, or null when absent or when this is not a map.
    const Variant* Find(std::string_view key) const;
    void RemoveKey(std::string_view key);
    uint32_t MapSize() const;
    Children::iterator begin();
    Children::iterator end();
    Children::const_iterator begin() const;
    Children::const_iterator end() const;

    void MarkArray();
    bool IsArray() const;
    void AppendItem(const Variant& value);
    void SetTypeName(const std::string& name);
    std::string TypeName() const;

    bool TypeDiffers(VariantType type) const;
    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

    std::string ToXML(const std::string& name = "", int indent = 0) const;

    static std::string IndexKey(uint32_t index);

private:
    struct MapRecord {
        std::string typeName;
        Children children;
        bool isArray = false;
    };

    void CopyTree(const Variant& source);
    void CopyNode(const Variant& source);  // a map gets its record, not its children
    void AppendXml(std::string& out, const std::string& name, int indent, int depth) const;
    Children* ChildMap() const { return IsMap() ? &map_->children : nullptr; }

    VariantType type_ = V_NULL;
    union {
        uint64_t raw_ = 0;
        bool bool_;
        int8_t i8_;
        int16_t i16_;
        int32_t i32_;
        int64_t i64_;
        uint8_t u8_;
        uint16_t u16_;
        uint32_t u32_;
        uint64_t u64_;
        double double_;
        VariantDateTime* dateTime_;
        std::string* string_;
        MapRecord* map_;
    };
};

// printf-style formatting of at most 4094 characters; longer output is cut.
std::string VFormatText(const char* format, va_list args);
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The bytes of a text in the platform's narrow encoding (UTF-8 here) as UTF-16.
std::u16string AnsiToWide(const char* text, size_t length);
// True when the path names an existing file or folder.
bool FileExists(const std::string& path);

}  // namespace vela_rtmp
