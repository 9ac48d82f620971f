/*
 * Converts AMF0 bytes to Variant trees and back. The Read dispatcher peeks the type marker and
 * hands off to one reader per type. Objects and ECMA arrays go through ReadPairs, which calls Read
 * again one level deeper for each value. An AMF3 switch hands the rest of the value to a fresh
 * AMF3Serializer. All nested reads of one message share one AmfReadLimits, which bounds the
 * lookahead bytes ECMA arrays may try and what AMF3 reference copies may cost. Write mirrors this:
 * maps go to WriteObject or WriteECMAArray, and both list their keys through WriteProperties.
 */
#include "client/rtmp/AMF0Serializer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string_view>

#include "client/rtmp/AMF3Serializer.h"
#include "client/rtmp/BufferIO.h"

namespace vela_rtmp {

namespace {

// Keys that objects and ECMA arrays carry first, in this order, when they hold them.
constexpr std::string_view kKeyOrder[] = {
    "app",          "flashVer",      "fmsVer",   "swfUrl",       "tcUrl",        "fpad",      "capabilities",
    "audioCodecs",  "videoCodecs",   "videoFunction", "pageUrl", "level",        "code",      "description",
    "details",      "clientid",      "duration", "width",        "height",       "videorate", "framerate",
    "videocodecid", "audiorate",     "audiodelay",  "audiocodecid", "canSeekToEnd", "creationdate",
};

// Linear search; WriteProperties uses it in its second pass to skip keys it has already written in
// the fixed order.
bool InKeyOrder(std::string_view key) {
    for (std::string_view k : kKeyOrder)
        if (k == key) return true;
    return false;
}

// Looks at the next three bytes without consuming them: an empty key length of two zero bytes,
// then the end marker. With fewer than three unread bytes there is no end.
bool AtObjectEnd(const CIOCPBuffer& buffer) {
    if (buffer.Unread() < 3) return false;
    const uint8_t* p = buffer.ReadPtr();
    return p[0] == 0 && p[1] == 0 && p[2] == AMF0_OBJECT_END;
}

// Consumes the marker byte only when it matches, so a mismatch leaves the read position where it
// was.
bool ExpectMarker(CIOCPBuffer& buffer, uint8_t marker) {
    uint8_t byte;
    if (!io::PeekU8(buffer, byte) || byte != marker) return false;
    return buffer.Skip(1);
}

}  // namespace

bool DateTimeFromMilliseconds(double milliseconds, VariantDateTime& out) {
    // The range of an ECMAScript date, as both peers' languages hold dates. Beyond it a
    // double no longer holds whole seconds exactly, and a date written back would differ.
    constexpr double kMaxDateMilliseconds = 8.64e15;
    if (!(std::fabs(milliseconds) <= kMaxDateMilliseconds)) return false;  // NaN too
    // Truncates toward zero to whole seconds: 1500 ms becomes 1 s, which is 1970-01-01 00:00:01
    // UTC, and the 500 ms are dropped.
    const double seconds = std::trunc(milliseconds / 1000.0);
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    // gmtime_r fails when the year does not fit its int field.
    if (!gmtime_r(&t, &parts)) return false;
    // The fields are kept as struct tm holds them: years since 1900, months counted from 0.
    out = {parts.tm_sec,  parts.tm_min,  parts.tm_hour, parts.tm_mday, parts.tm_mon,
           parts.tm_year, parts.tm_wday, parts.tm_yday, parts.tm_isdst};
    return true;
}

double DateTimeToMilliseconds(const VariantDateTime& value) {
    struct tm parts {};
    parts.tm_sec = value.second;
    parts.tm_min = value.minute;
    parts.tm_hour = value.hour;
    parts.tm_mday = value.day;
    parts.tm_mon = value.month;
    parts.tm_year = value.year;
    parts.tm_isdst = 0;
    // Only second through year feed timegm, which ignores weekday and day of year. The result is
    // whole seconds, so a date read in as 1500 ms is written back as 1000.
    return static_cast<double>(timegm(&parts)) * 1000.0;
}

bool AMF0Serializer::Read(CIOCPBuffer& buffer, Variant& target) {
    // A fresh budget per call, so separate top-level values never share limits.
    AmfReadLimits limits;
    return Read(buffer, target, limits, 0);
}

bool AMF0Serializer::Read(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth) {
    if (depth > kMaxAmfDepth) return false;
    uint8_t marker;
    // The marker is only peeked: each reader checks and consumes its own, which also lets
    // ReadNumber and ReadShortString be called without one.
    if (!io::PeekU8(buffer, marker)) return false;
    switch (marker) {
        case AMF0_NUMBER: return ReadNumber(buffer, target, true);
        case AMF0_BOOLEAN: return ReadBoolean(buffer, target);
        case AMF0_SHORT_STRING: return ReadShortString(buffer, target, true);
        case AMF0_OBJECT: return ReadObject(buffer, target, limits, depth);
        case AMF0_NULL:
        case AMF0_UNDEFINED:
            // Both markers become an empty Variant, so they are not told apart once read; only the
            // marker byte is consumed.
            target.Reset();
            return buffer.Skip(1);
        case AMF0_ECMA_ARRAY: return ReadECMAArray(buffer, target, limits, depth);
        case AMF0_STRICT_ARRAY: return ReadStrictArray(buffer, target, limits, depth);
        case AMF0_TIMESTAMP: return ReadDate(buffer, target);
        case AMF0_LONG_STRING: return ReadLongString(buffer, target);
        case AMF0_AMF3_OBJECT: return ReadAMF3Switch(buffer, target, limits, depth);
        default: return false;
    }
}

bool AMF0Serializer::ReadNumber(CIOCPBuffer& buffer, Variant& target, bool readMarker) {
    const uint32_t need = readMarker ? 9 : 8;
    // Checking all nine bytes first makes a short buffer fail before the marker is consumed. With
    // readMarker false, only the eight-byte double is needed.
    if (buffer.Unread() < need) return false;
    if (readMarker && !ExpectMarker(buffer, AMF0_NUMBER)) return false;
    double value;
    if (!io::ReadDouble(buffer, value)) return false;
    target = value;
    return true;
}

bool AMF0Serializer::WriteNumber(CIOCPBuffer& buffer, double value, bool writeMarker) {
    // Room is checked before any byte goes out, so a full buffer gets nothing rather than a lone
    // marker.
    if (buffer.Free() < (writeMarker ? 9u : 8u)) return false;
    if (writeMarker) io::PutU8(buffer, AMF0_NUMBER);
    return io::PutDouble(buffer, value);
}

bool AMF0Serializer::ReadShortString(CIOCPBuffer& buffer, Variant& target, bool readMarker) {
    const uint32_t start = buffer.ReadPos();
    if (readMarker && !ExpectMarker(buffer, AMF0_SHORT_STRING)) return false;
    std::string text;
    if (!io::ReadShortText(buffer, text)) {
        // Rewinds past the marker too, so a failed read leaves the buffer as it was.
        buffer.SetReadPos(start);
        return false;
    }
    target = text;
    return true;
}

bool AMF0Serializer::WriteShortString(CIOCPBuffer& buffer, const std::string& value, bool writeMarker) {
    // The length field is two bytes, hence the 0xFFFF cap. A 3-byte value with its marker needs 6
    // free bytes.
    if (value.size() > 0xFFFF || buffer.Free() < value.size() + (writeMarker ? 3 : 2)) return false;
    if (writeMarker) io::PutU8(buffer, AMF0_SHORT_STRING);
    return io::PutShortText(buffer, value);
}

bool AMF0Serializer::ReadLongString(CIOCPBuffer& buffer, Variant& target) {
    const uint32_t start = buffer.ReadPos();
    uint32_t length;
    std::string text;
    if (!ExpectMarker(buffer, AMF0_LONG_STRING) || !io::ReadU32(buffer, length) ||
        !io::ReadBytes(buffer, length, text)) {
        // A length that runs past the data fails here and leaves the read position at the marker.
        buffer.SetReadPos(start);
        return false;
    }
    target = text;
    return true;
}

bool AMF0Serializer::WriteLongString(CIOCPBuffer& buffer, const std::string& value) {
    // Five bytes of head: the marker and the four-byte length.
    if (value.size() > 0xFFFFFFFFu || buffer.Free() < value.size() + 5) return false;
    io::PutU8(buffer, AMF0_LONG_STRING);
    io::PutU32(buffer, static_cast<uint32_t>(value.size()));
    return io::PutBytes(buffer, value);
}

bool AMF0Serializer::ReadBoolean(CIOCPBuffer& buffer, Variant& target) {
    if (buffer.Unread() < 2 || !ExpectMarker(buffer, AMF0_BOOLEAN)) return false;
    uint8_t byte = 0;
    // Two bytes were checked above and one was the marker, so this read cannot fail.
    io::ReadU8(buffer, byte);
    target = byte != 0;  // encoders differ in the byte they use for true
    return true;
}

bool AMF0Serializer::WriteBoolean(CIOCPBuffer& buffer, bool value) {
    if (buffer.Free() < 2) return false;
    io::PutU8(buffer, AMF0_BOOLEAN);
    return io::PutU8(buffer, value ? 1 : 0);
}

// Key and value pairs up to the object end, which is consumed; with a count, at most that many
// pairs, and then ended says whether an object end closed them.
bool AMF0Serializer::ReadPairs(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth,
                               uint32_t count, bool& ended) {
    ended = false;
    for (uint32_t i = 0;; ++i) {
        // The end is tested before the count, so an end right after the counted pairs is still
        // consumed and reported through ended.
        if (AtObjectEnd(buffer)) {
            ended = true;
            return buffer.Skip(3);
        }
        // A count of 0 means no limit: only an object end stops the loop.
        if (count > 0 && i >= count) return true;
        std::string key;
        // Keys are bare strings with a two-byte length and no marker; a key seen twice is read
        // into the same entry again.
        if (!io::ReadShortText(buffer, key)) return false;
        // Each value is read one level deeper, so kMaxAmfDepth bounds how far objects nest within
        // objects.
        if (!Read(buffer, target[key], limits, depth + 1)) return false;
    }
}

bool AMF0Serializer::ReadObject(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth) {
    if (depth > kMaxAmfDepth || !ExpectMarker(buffer, AMF0_OBJECT)) return false;
    bool ended;
    return ReadPairs(buffer, target, limits, depth, 0, ended);
}

bool AMF0Serializer::ReadECMAArray(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth) {
    // Five bytes: the marker and the four-byte pair count. With them checked, the count read below
    // cannot fail.
    if (depth > kMaxAmfDepth || buffer.Unread() < 5 || !ExpectMarker(buffer, AMF0_ECMA_ARRAY)) return false;
    uint32_t count = 0;
    io::ReadU32(buffer, count);
    // The count is only a hint: many encoders write 0, or a wrong number, and close the pairs
    // with the object end. Pairs up to the count or an object end are required; beyond the
    // count, further pairs are taken only when an object end closes them, otherwise the
    // array ends after the counted pairs as an array without object end does.
    bool ended = false;
    if (limits.inLookahead) {
        // Inside a lookahead the pairs must be closed by an object end: no second guess.
        if (!ReadPairs(buffer, target, limits, depth, 0, ended)) return false;
        target.MarkArray();
        return true;
    }
    // Example: with a count of 1 before three pairs and an object end, this reads one pair and
    // stops at i = 1, and the lookahead below takes the other two and the end. With a count of 0
    // this step is skipped and all pairs are left to the lookahead.
    if (count > 0 && !ReadPairs(buffer, target, limits, depth, count, ended)) return false;
    // The lookahead is tried only when no end has closed the pairs, data remains and the message's
    // lookahead budget is not spent. So a count-0 array at the very end of the data comes out
    // empty.
    if (!ended && buffer.Unread() > 0 && !limits.inLookahead && limits.lookaheadLeft > 0) {
        const uint32_t start = buffer.ReadPos();
        Variant extra;
        limits.inLookahead = true;
        const bool closed = ReadPairs(buffer, extra, limits, depth, 0, ended);
        limits.inLookahead = false;
        // Bytes looked at are charged whether or not the lookahead succeeds; min keeps the
        // unsigned budget from wrapping below zero.
        const uint32_t looked = buffer.ReadPos() - start;
        limits.lookaheadLeft -= std::min(looked, limits.lookaheadLeft);
        if (closed) {
            // The extra pairs enter the target only once their end has been found, so a failed
            // lookahead leaves the target as the counted read left it.
            for (auto& [key, value] : extra) target[key] = std::move(value);
        } else {
            buffer.SetReadPos(start);  // what AMF3 copies it made stay counted
        }
    }
    target.MarkArray();
    return true;
}

bool AMF0Serializer::ReadStrictArray(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth) {
    // Five bytes: the marker and the four-byte value count.
    if (depth > kMaxAmfDepth || buffer.Unread() < 5 || !ExpectMarker(buffer, AMF0_STRICT_ARRAY)) return false;
    uint32_t count = 0;
    io::ReadU32(buffer, count);
    // Every value takes at least one byte, so a count beyond the data fails at the end of it.
    for (uint32_t i = 0; i < count; ++i)
        if (!Read(buffer, target[i], limits, depth + 1)) return false;
    target.MarkArray();
    return true;
}

bool AMF0Serializer::ReadDate(CIOCPBuffer& buffer, Variant& target) {
    // Eleven bytes: the marker, the eight-byte double and the two-byte time zone, so the double
    // read below cannot fail.
    if (buffer.Unread() < 11 || !ExpectMarker(buffer, AMF0_TIMESTAMP)) return false;
    double milliseconds = 0;
    io::ReadDouble(buffer, milliseconds);
    buffer.Skip(2);  // time zone, unused by every encoder
    VariantDateTime value;
    // NaN, infinities and values beyond the date range fail the whole read.
    if (!DateTimeFromMilliseconds(milliseconds, value)) return false;
    target = value;
    return true;
}

bool AMF0Serializer::WriteDate(CIOCPBuffer& buffer, const VariantDateTime& value) {
    if (buffer.Free() < 11) return false;
    io::PutU8(buffer, AMF0_TIMESTAMP);
    io::PutDouble(buffer, DateTimeToMilliseconds(value));
    // The time zone is always written as 0.
    return io::PutU16(buffer, 0);
}

bool AMF0Serializer::ReadAMF3Switch(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth) {
    if (!ExpectMarker(buffer, AMF0_AMF3_OBJECT)) return false;
    AMF3Serializer reader;  // its reference tables live for this one value
    // The switch reader shares the message's limits and the current depth, and reads the rest of
    // the value as AMF3.
    return reader.Read(buffer, target, limits, depth);
}

bool AMF0Serializer::WriteU16(CIOCPBuffer& buffer, uint16_t value) { return io::PutU16(buffer, value); }
bool AMF0Serializer::WriteU32(CIOCPBuffer& buffer, uint32_t value) { return io::PutU32(buffer, value); }

bool AMF0Serializer::Write(CIOCPBuffer& buffer, const Variant& source, int depth) {
    if (depth > kMaxAmfDepth) return false;
    switch (source.Type()) {
        // Null and undefined are the marker byte alone.
        case V_NULL: return io::PutU8(buffer, AMF0_NULL);
        case V_UNDEFINED: return io::PutU8(buffer, AMF0_UNDEFINED);
        case V_BOOL: return WriteBoolean(buffer, source.AsBool());
        case V_INT8:
        case V_INT16:
        case V_INT32:
        case V_INT64:
        case V_UINT8:
        case V_UINT16:
        case V_UINT32:
        case V_UINT64:
        // AMF0 has one number type, so every integer kind goes out as a double.
        case V_DOUBLE: return WriteNumber(buffer, source.AsDouble(), true);
        case V_TIMESTAMP: return WriteDate(buffer, source.AsDateTime());
        case V_STRING: {
            const std::string text = source.AsText();
            // Up to 65535 bytes fit a short string; from 65536 on, the long string with its
            // four-byte length is used.
            return text.size() < 65536 ? WriteShortString(buffer, text, true) : WriteLongString(buffer, text);
        }
        // Maps marked as arrays go out as ECMA arrays, and all other maps as objects.
        case V_MAP: return source.IsArray() ? WriteECMAArray(buffer, source, depth) : WriteObject(buffer, source, depth);
        default: return false;
    }
}

bool AMF0Serializer::WriteProperties(CIOCPBuffer& buffer, const Variant& source, bool stripIndexPrefix, int depth) {
    // Known keys go first, in kKeyOrder's order, so fields such as app or code lead the object
    // whatever the map's own order.
    for (std::string_view key : kKeyOrder) {
        const Variant* value = source.Find(key);
        if (!value) continue;
        if (!io::PutShortText(buffer, std::string(key)) || !Write(buffer, *value, depth + 1)) return false;
    }
    constexpr std::string_view prefix = kIndexKeyPrefix;
    for (const auto& [key, value] : source) {
        if (InKeyOrder(key)) continue;
        std::string name = key;
        // Only for ECMA arrays: a key starting with kIndexKeyPrefix is written as the rest of the
        // key.
        if (stripIndexPrefix && std::string_view(key).starts_with(prefix)) name.erase(0, prefix.size());
        if (!io::PutShortText(buffer, name) || !Write(buffer, value, depth + 1)) return false;
    }
    // An empty key of two zero bytes, then the end marker: the sequence AtObjectEnd looks for.
    return io::PutU16(buffer, 0) && io::PutU8(buffer, AMF0_OBJECT_END);
}

bool AMF0Serializer::WriteObject(CIOCPBuffer& buffer, const Variant& source, int depth) {
    if (depth > kMaxAmfDepth || !io::PutU8(buffer, AMF0_OBJECT)) return false;
    return WriteProperties(buffer, source, false, depth);
}

bool AMF0Serializer::WriteECMAArray(CIOCPBuffer& buffer, const Variant& source, int depth) {
    if (depth > kMaxAmfDepth || buffer.Free() < 5) return false;
    io::PutU8(buffer, AMF0_ECMA_ARRAY);
    // The count is MapSize, every key including those written in the fixed order; the readers in
    // this file take it only as a hint.
    io::PutU32(buffer, source.MapSize());
    return WriteProperties(buffer, source, true, depth);
}

}  // namespace vela_rtmp
