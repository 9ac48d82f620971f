/*
 * Tests AMF0Serializer on reading each accepted marker, on treating an ECMA array's count as a
 * hint, on the writer's key order and refusals, on dates in UTC and within the ECMAScript range,
 * on round trips, on truncation, on nesting depth and on buffer capacity. Each test loads bytes
 * into the fixture's CIOCPBuffer and checks the Variant read and the read position, or the exact
 * bytes written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "client/rtmp/AMF0Serializer.h"
#include "client/rtmp/tests/TestBytes.h"

using namespace vela_rtmp;
using namespace vela_rtmp::test;

namespace {

class AMF0 : public ::testing::Test {
protected:
    // Reads one value from the given bytes with the fixture's serializer, which is reused across
    // calls.
    bool ReadBytes(const Bytes& bytes, Variant& target) {
        Load(*buffer, bytes);
        return amf0.Read(*buffer, target);
    }
    // The buffer is cleared first, so the result holds only this value; the write itself is
    // expected to succeed.
    Bytes Written(const Variant& value) {
        buffer->Clear();
        EXPECT_TRUE(amf0.Write(*buffer, value));
        return Contents(*buffer);
    }

    AMF0Serializer amf0;
    std::unique_ptr<CIOCPBuffer> buffer = std::make_unique<CIOCPBuffer>();
};

// The number marker followed by the big-endian IEEE double 1.0: nine bytes in all.
const Bytes kNumberOne{0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};

}  // namespace

TEST_F(AMF0, ReadsEachSupportedType) {
    Variant v;
    ASSERT_TRUE(ReadBytes({0x02, 0x00, 0x03, 'a', 'b', 'c'}, v));
    EXPECT_EQ(v.Type(), V_STRING);
    EXPECT_EQ(v.AsText(), "abc");
    ASSERT_TRUE(ReadBytes(kNumberOne, v));
    EXPECT_EQ(v.Type(), V_DOUBLE);
    EXPECT_EQ(v.AsDouble(), 1.0);
    ASSERT_TRUE(ReadBytes({0x01, 0x00}, v));
    EXPECT_FALSE(v.AsBool());
    ASSERT_TRUE(ReadBytes({0x01, 0x02}, v));  // any non-zero byte is true
    EXPECT_TRUE(v.AsBool());
    ASSERT_TRUE(ReadBytes({0x06}, v));
    EXPECT_EQ(v.Type(), V_NULL);
    ASSERT_TRUE(ReadBytes({0x0C, 0, 0, 0, 2, 'h', 'i'}, v));
    EXPECT_EQ(v.AsText(), "hi");

    Variant fresh;
    // An object with no properties, only its end marker, leaves a fresh target null rather than
    // making it an empty map.
    ASSERT_TRUE(ReadBytes({0x03, 0x00, 0x00, 0x09}, fresh));
    EXPECT_EQ(fresh.Type(), V_NULL);
    // Property "a" holding undefined (0x05) reads back as null.
    ASSERT_TRUE(ReadBytes({0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x00, 0x09}, v));
    EXPECT_EQ(v.Type(), V_MAP);
    EXPECT_EQ(v["a"].Type(), V_NULL);

    Variant strict;
    // A strict array of two undefined values; its elements are stored under __index__value__N
    // keys.
    ASSERT_TRUE(ReadBytes({0x0A, 0, 0, 0, 2, 0x05, 0x05}, strict));
    EXPECT_TRUE(strict.IsArray());
    EXPECT_TRUE(strict.HasKey("__index__value__1"));
    Variant empty;
    ASSERT_TRUE(ReadBytes({0x0A, 0, 0, 0, 0}, empty));
    EXPECT_TRUE(empty.IsArray());
    EXPECT_EQ(empty.MapSize(), 0u);

    // 2011-03-05T14:03:09.250Z; milliseconds are dropped.
    Variant date;
    // A date is its marker, an 8-byte millisecond number and a two-byte time zone.
    double ms = 1299333789250.0;
    buffer->Clear();
    buffer->AddData("\x0B", 1);
    AMF0Serializer().WriteNumber(*buffer, ms, false);
    buffer->AddData("\x00\x00", 2);
    ASSERT_TRUE(amf0.Read(*buffer, date));
    EXPECT_EQ(date.Type(), V_TIMESTAMP);
    EXPECT_EQ(date.AsText(), "2011-03-05T14:03:09.000");

    // Each of these markers fails the read even with bytes after it. 0x11 is absent because it
    // switches to AMF3 (see AMF3Test).
    for (uint8_t refused : {0x04, 0x07, 0x09, 0x0D, 0x0E, 0x0F, 0x10, 0x12})
        EXPECT_FALSE(ReadBytes({refused, 0, 0, 0, 0}, v)) << int(refused);
}

TEST_F(AMF0, EcmaArrayCountIsAHint) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t readTo;  // where the array ends
        size_t keys;
    };
    const Bytes pairA = Concat({{0x00, 0x01, 'a'}, kNumberOne});
    const Bytes pairB = Concat({{0x00, 0x01, 'b'}, {0x05}});
    const Bytes end{0x00, 0x00, 0x09};
    const Bytes array0{0x08, 0, 0, 0, 0}, array1{0x08, 0, 0, 0, 1}, array5{0x08, 0, 0, 0, 5};
    // readTo counts bytes: the array header is 5, pairA is 12 (3 of key, 9 of number), pairB is 4
    // and the end is 3. For example, count 1 with pairA and then 0x05 stops at 17, leaving the
    // undefined for the next read. The last case is 5+12+3+5+4+3+3 = 35.
    const Case cases[] = {
        {"exact count, object end", Concat({array1, pairA, end}), 20, 1},
        {"count 0, pairs, object end", Concat({array0, pairA, pairB, end}), 24, 2},
        {"count too large, object end", Concat({array5, pairA, end}), 20, 1},
        {"count too small, object end", Concat({array1, pairA, pairB, end}), 24, 2},
        {"exact count, no object end", Concat({array1, pairA}), 17, 1},
        {"exact count, next value follows", Concat({array1, pairA, {0x05}}), 17, 1},
        {"count 0, next value follows", Concat({array0, {0x05}}), 5, 0},
        {"count too small, an array with count 0 among the pairs",
         Concat({array1, pairA, {0x00, 0x01, 'b'}, array0, {0x00, 0x01, 'x', 0x05}, end, end}), 35, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Variant v;
        ASSERT_TRUE(ReadBytes(c.bytes, v));
        EXPECT_TRUE(v.IsArray());
        EXPECT_EQ(v.MapSize(), c.keys);
        EXPECT_EQ(buffer->ReadPos(), c.readTo);
        if (c.keys) {
            EXPECT_EQ(v["a"].AsDouble(), 1.0);
        }
        // Only the last case nests an array under "b". That count-0 inner array still gathers "x"
        // up to its own object end.
        if (v["b"].IsMap()) {
            EXPECT_TRUE(v["b"].IsArray());
            EXPECT_TRUE(v["b"].HasKey("x"));
        }
    }

    // Arrays without object end, one after another: each looks ahead for one, in bounded time.
    Bytes many{0x0A, 0x00, 0x00, 0x03, 0x84};  // strict array of 900
    // 0x0384 is 900. Each element is an ECMA array of count 1 (9 bytes) with no object end, and
    // every byte must be consumed.
    for (int i = 0; i < 900; ++i) many.insert(many.end(), {0x08, 0, 0, 0, 1, 0x00, 0x01, 'a', 0x05});
    Variant v;
    ASSERT_TRUE(ReadBytes(many, v));
    EXPECT_EQ(v.MapSize(), 900u);
    EXPECT_EQ(v[899u]["a"].Type(), V_NULL);
    EXPECT_EQ(buffer->Unread(), 0u);
}

TEST_F(AMF0, WritesWellKnownKeysFirst) {
    Variant object;
    object["zeta"] = 1.0;
    object["code"] = "c";
    object["app"] = "live";
    // Insertion order was zeta, code, app. The expected bytes put app, then code, then zeta, then
    // the object end.
    EXPECT_EQ(Written(object), Concat({{0x03, 0x00, 0x03, 'a', 'p', 'p', 0x02, 0x00, 0x04, 'l', 'i', 'v', 'e'},
                                       {0x00, 0x04, 'c', 'o', 'd', 'e', 0x02, 0x00, 0x01, 'c'},
                                       {0x00, 0x04, 'z', 'e', 't', 'a'}, kNumberOne, {0x00, 0x00, 0x09}}));

    Variant array;
    array.AppendItem(Variant());
    array.AppendItem(Variant());
    // A list is written as an ECMA array of count 2, keyed "0" and "1", with undefined values and
    // an object end.
    EXPECT_EQ(Written(array), (Bytes{0x08, 0, 0, 0, 2, 0x00, 0x01, '0', 0x05, 0x00, 0x01, '1', 0x05, 0x00, 0x00, 0x09}));

    Variant flags;
    flags = true;
    EXPECT_EQ(Written(flags), (Bytes{0x01, 0x01}));
    // An int16 of -2 is written as the double -2.0.
    flags = int16_t{-2};
    EXPECT_EQ(Written(flags), (Bytes{0x00, 0xC0, 0x00, 0, 0, 0, 0, 0, 0}));

    Variant named;
    named["a"] = 1.0;
    // A named map cannot be written in AMF0, alone or nested; either write fails.
    named.SetTypeName("T");
    buffer->Clear();
    EXPECT_FALSE(amf0.Write(*buffer, named));
    Variant holder;
    holder["x"] = named;
    EXPECT_FALSE(amf0.Write(*buffer, holder));
}

TEST_F(AMF0, DatesAreWrittenInUtc) {
    const char* oldTz = std::getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // The fields follow struct tm order (seconds, minutes, hours, day, month from 0, years since
    // 1900): 14:03:09 on 5 March 2011. With TZ eight hours ahead of UTC, the written milliseconds
    // still match the UTC instant.
    VariantDateTime when{9, 3, 14, 5, 2, 111, 0, 0, 0};
    Variant date;
    date = when;
    const Bytes bytes = Written(date);
    // Skips the date marker to read the 8-byte number in place.
    buffer->SetReadPos(1);
    Variant ms;
    ASSERT_TRUE(amf0.ReadNumber(*buffer, ms, false));
    EXPECT_EQ(ms.AsDouble(), 1299333789000.0);
    Variant back;
    ASSERT_TRUE(ReadBytes(bytes, back));
    EXPECT_EQ(back.AsText(), "2011-03-05T14:03:09.000");
    // Restores TZ so that later tests see the original zone.
    if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

// Dates beyond the ECMAScript range (+-8.64e15 ms) fail like NaN; inside it a date reads,
// writes and reads back as the same value.
TEST_F(AMF0, DatesOutsideTheEcmaScriptRangeAreRefused) {
    auto dateBytes = [](double ms) {
        CIOCPBuffer b;
        b.AddData("\x0B", 1);
        AMF0Serializer().WriteNumber(b, ms, false);
        b.AddData("\x00\x00", 2);
        return Contents(b);
    };
    // The bounds ±8.64e15 are accepted. Writing drops milliseconds toward zero: -1500 becomes
    // -1000, not -2000.
    const double inside[] = {8.64e15, -8.64e15, 8.64e15 - 1, -1.0, -1500.0, 0.0, 1299333789250.0};
    for (double ms : inside) {
        SCOPED_TRACE(ms);
        Variant first, second;
        ASSERT_TRUE(ReadBytes(dateBytes(ms), first));
        const Bytes written = Written(first);
        buffer->SetReadPos(1);
        Variant number;
        ASSERT_TRUE(amf0.ReadNumber(*buffer, number, false));
        EXPECT_EQ(number.AsDouble(), std::trunc(ms / 1000) * 1000);
        ASSERT_TRUE(ReadBytes(written, second));
        EXPECT_EQ(second.AsText(), first.AsText());
        EXPECT_EQ(Written(second), written);
    }
    // NaN and both infinities fail like out-of-range values.
    const double outside[] = {8.64e15 + 1000, -8.64e15 - 1000, 1e17, -1e17, 1.7e308, NAN, INFINITY, -INFINITY};
    for (double ms : outside) {
        Variant v;
        EXPECT_FALSE(ReadBytes(dateBytes(ms), v)) << ms;
    }
}

namespace {

// A connect-like command object with every kind of value the writer knows.
Variant RichValue() {
    Variant v;
    v["app"] = "live";
    v["tcUrl"] = "rtmp://127.0.0.1:1935/live";
    v["fpad"] = false;
    v["capabilities"] = 239.0;
    // Only creates the key, leaving a null value.
    v["nothing"];
    v["nested"]["list"].AppendItem(Variant("one"));
    v["nested"]["list"].AppendItem(Variant("two"));
    // A named key added to a list built with AppendItem, so the list is written as a mixed ECMA
    // array.
    v["nested"]["list"]["named"] = -1.5;
    v["nested"]["deeper"]["x"] = 1e300;
    // Midnight, 1 January 2000 (year 100 counts from 1900).
    VariantDateTime when{0, 0, 0, 1, 0, 100, 0, 0, 0};
    v["when"] = when;
    // Non-ASCII UTF-8 bytes in both key and value, carried as raw bytes.
    v["\xE4\xBD\xA0"] = "\xE5\xA5\xBD";
    return v;
}

}  // namespace

// After writing and reading back, the only differences are the date's extra fields and the renamed
// list keys. Both are removed or renamed before the XML forms are compared.
TEST_F(AMF0, RoundTripsAValueTree) {
    const Variant value = RichValue();
    const Bytes bytes = Written(value);
    Variant back;
    ASSERT_TRUE(ReadBytes(bytes, back));
    EXPECT_EQ(buffer->Unread(), 0u);
    // The reader gives the date's weekday and year day; compare the rest as text.
    EXPECT_EQ(back["when"].AsText(), "2000-01-01T00:00:00.000");
    back.RemoveKey("when");
    Variant expected = value;
    expected.RemoveKey("when");
    // Array elements come back under the keys they had on the wire.
    Variant& list = expected["nested"]["list"];
    // Appended items are held under __index__value__N but written as N, so they read back under
    // "0" and "1".
    list["0"] = std::move(list["__index__value__0"]);
    list["1"] = std::move(list["__index__value__1"]);
    list.RemoveKey("__index__value__0");
    list.RemoveKey("__index__value__1");
    EXPECT_EQ(back.ToXML(), expected.ToXML());
}

// Every proper prefix of the written bytes, the empty one included, must fail the read.
TEST_F(AMF0, EveryTruncationFailsCleanly) {
    const Bytes bytes = Written(RichValue());
    for (size_t n = 0; n < bytes.size(); ++n) {
        Variant v;
        EXPECT_FALSE(ReadBytes(Bytes(bytes.begin(), bytes.begin() + n), v)) << n;
    }
}

TEST_F(AMF0, NestingIsLimited) {
    // Objects nest through property "a" and need one object end per level; strict arrays nest as
    // count 1 and need no end.
    auto nested = [](int levels, uint8_t marker) {
        Bytes bytes;
        for (int i = 0; i < levels; ++i) {
            if (marker == 0x03) bytes.insert(bytes.end(), {0x03, 0x00, 0x01, 'a'});
            else bytes.insert(bytes.end(), {0x0A, 0, 0, 0, 1});
        }
        bytes.push_back(0x05);
        for (int i = 0; marker == 0x03 && i < levels; ++i) bytes.insert(bytes.end(), {0x00, 0x00, 0x09});
        return bytes;
    };
    Variant v;
    // kMaxAmfDepth levels read and one more fails; 1000 and 1600 levels must fail as well.
    EXPECT_TRUE(ReadBytes(nested(kMaxAmfDepth, 0x03), v));
    EXPECT_FALSE(ReadBytes(nested(kMaxAmfDepth + 1, 0x03), v));
    EXPECT_FALSE(ReadBytes(nested(1000, 0x03), v));
    EXPECT_FALSE(ReadBytes(nested(1600, 0x0A), v));

    Variant deep;
    Variant* node = &deep;
    // deep holds kMaxAmfDepth+1 nested maps and its child holds one fewer, so writing draws the
    // same limit as reading.
    for (int i = 0; i < kMaxAmfDepth + 1; ++i) node = &(*node)["a"];
    buffer->Clear();
    EXPECT_FALSE(amf0.Write(*buffer, deep));
    EXPECT_TRUE(amf0.Write(*buffer, deep["a"]));
}

// The buffer holds 8192 bytes. A short string takes 3 header bytes, so 9000 characters need 9003
// and fail, while 8189 fill the buffer exactly. The failed write left nothing behind, since Used
// is 8192 afterwards, and then even a one-byte value fails.
TEST_F(AMF0, FullBufferFailsTheWrite) {
    Variant big;
    big = std::string(9000, 'x');
    buffer->Clear();
    EXPECT_FALSE(amf0.Write(*buffer, big));
    big = std::string(8189, 'x');
    EXPECT_TRUE(amf0.Write(*buffer, big));
    EXPECT_EQ(buffer->Used(), 8192u);
    EXPECT_FALSE(amf0.Write(*buffer, Variant()));
}
