/*
 * Tests AMF3Serializer, read directly and through the AMF0 0x11 switch. It covers variable-length
 * integers, strings and the string reference table, objects, traits and their references,
 * ArrayCollection, dates, XML and byte arrays, the date range, truncation, nesting depth and
 * reference bombs. Several tests trace reference numbers by hand. Strings, objects and traits each
 * have their own table, and each ReadBytes call starts with empty tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "client/rtmp/AMF0Serializer.h"
#include "client/rtmp/AMF3Serializer.h"
#include "client/rtmp/tests/TestBytes.h"

using namespace vela_rtmp;
using namespace vela_rtmp::test;

namespace {

class AMF3 : public ::testing::Test {
protected:
    // With a fresh reader: reference tables live for one value.
    bool ReadBytes(const Bytes& bytes, Variant& target) {
        Load(*buffer, bytes);
        return AMF3Serializer().Read(*buffer, target);
    }
    // Through the AMF0 switch, as messages carry AMF3.
    bool ReadSwitched(const Bytes& bytes, Variant& target) {
        // 0x11 is the AMF0 marker that makes the next value AMF3.
        Bytes all{0x11};
        all.insert(all.end(), bytes.begin(), bytes.end());
        Load(*buffer, all);
        return AMF0Serializer().Read(*buffer, target);
    }

    std::unique_ptr<CIOCPBuffer> buffer = std::make_unique<CIOCPBuffer>();
};

// An inline string body of fewer than 64 bytes.
Bytes String(const std::string& s) {
    Bytes b(s.size() + 1);
    // The low bit 1 marks an inline value and the length sits above it: length 3 gives 3<<1|1 =
    // 0x07. One U29 byte has 7 bits, which leaves 6 for the length.
    b[0] = static_cast<uint8_t>(s.size() << 1 | 1);
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

}  // namespace

TEST_F(AMF3, IntegersAndStrings) {
    struct Case {
        Bytes bytes;
        uint32_t value;
    };
    // 0x81 0x00 is 1<<7 | 0 = 128. The fourth byte contributes all 8 bits, so 0xC0 0x80 0x80 0x01
    // is 0x40<<22 | 1 = 0x10000001.
    for (const Case& c : {Case{{0x04, 0x7F}, 127}, Case{{0x04, 0x81, 0x00}, 128},
                          Case{{0x04, 0xFF, 0xFF, 0xFF, 0xFF}, 0x1FFFFFFF}, Case{{0x04, 0xC0, 0x80, 0x80, 0x01}, 0x10000001}}) {
        Variant v;
        ASSERT_TRUE(ReadBytes(c.bytes, v));
        EXPECT_EQ(v.Type(), V_UINT32);
        EXPECT_EQ(v.AsUInt32(), c.value);
    }

    Variant v;
    AMF3Serializer amf3;
    // "abc" inline becomes string entry 0, and 0x00 is reference 0. 0x01 is the inline empty
    // string, which adds no entry. 0x02 then asks for reference 1.
    Load(*buffer, {0x06, 0x07, 'a', 'b', 'c', 0x06, 0x00, 0x06, 0x01, 0x06, 0x02});
    ASSERT_TRUE(amf3.Read(*buffer, v));
    EXPECT_EQ(v.AsText(), "abc");
    ASSERT_TRUE(amf3.Read(*buffer, v));
    EXPECT_EQ(v.AsText(), "abc");
    ASSERT_TRUE(amf3.Read(*buffer, v));
    EXPECT_EQ(v.AsText(), "");
    EXPECT_FALSE(amf3.Read(*buffer, v));  // reference 1: the empty string took no entry

    AMF3Serializer fresh;
    // In a fresh table "x" is entry 0, and 0x04 asks for reference 2.
    Load(*buffer, {0x06, 0x03, 'x', 0x06, 0x04});
    ASSERT_TRUE(fresh.Read(*buffer, v));
    EXPECT_FALSE(fresh.Read(*buffer, v));

    // Undefined (0x00) and null (0x01) both read as null.
    for (const Bytes& bytes : {Bytes{0x00}, Bytes{0x01}}) {
        ASSERT_TRUE(ReadBytes(bytes, v));
        EXPECT_EQ(v.Type(), V_NULL);
    }
    ASSERT_TRUE(ReadBytes({0x03}, v));
    EXPECT_TRUE(v.AsBool());
    ASSERT_TRUE(ReadBytes({0x05, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, v));
    EXPECT_EQ(v.AsDouble(), 1.5);
    // Marker 0x0D is refused.
    EXPECT_FALSE(ReadBytes({0x0D, 0x01}, v));
}

TEST_F(AMF3, ObjectsAndArrays) {
    Variant v;
    // 0x0B means inline object, inline traits, dynamic and no sealed members. Next comes an empty
    // class name, the pair a = 1, and the empty name that ends the pairs.
    ASSERT_TRUE(ReadBytes({0x0A, 0x0B, 0x01, 0x03, 'a', 0x04, 0x01, 0x01}, v));
    EXPECT_EQ(v.Type(), V_MAP);
    EXPECT_EQ(v.MapSize(), 1u);
    EXPECT_EQ(v["a"].Type(), V_UINT32);
    EXPECT_EQ(v["a"].AsUInt32(), 1u);

    Variant array;
    // 0x05 is a dense count of 2; the 0x01 after it is the empty associative part.
    ASSERT_TRUE(ReadBytes({0x09, 0x05, 0x01, 0x04, 0x01, 0x04, 0x02}, array));
    EXPECT_TRUE(array.IsArray());
    EXPECT_EQ(array[0u].AsUInt32(), 1u);
    EXPECT_EQ(array[1u].AsUInt32(), 2u);

    // [ {a:1}, ref ]: the array holds slot 0, the object slot 1.
    Variant pair;
    ASSERT_TRUE(ReadBytes({0x09, 0x05, 0x01, 0x0A, 0x0B, 0x01, 0x03, 'a', 0x04, 0x01, 0x01, 0x0A, 0x02}, pair));
    EXPECT_EQ(pair[1u].ToXML(), pair[0u].ToXML());
    EXPECT_EQ(pair[1u]["a"].AsUInt32(), 1u);

    // A typed object with two sealed members, then a second one through the traits reference.
    Variant typed;
    // 0x23 = 0b100011 means inline object, inline traits, not externalizable, not dynamic, and 2
    // sealed members. The class name and member names follow, then the values in order; age is
    // 0x12 = 18.
    const Bytes person = Concat({{0x0A, 0x23}, String("com.P"), String("name"), String("age"), {0x06}, String("Ann"),
                                 {0x04, 0x12}});
    // 0x0A 0x01 is an inline object using traits reference 0. Its name is string reference 3 (0x06
    // 0x06), counting com.P 0, name 1, age 2 and Ann 3, and its age is 0x13 = 19.
    ASSERT_TRUE(ReadBytes(Concat({{0x09, 0x05, 0x01}, person, {0x0A, 0x01, 0x06, 0x06, 0x04, 0x13}}), typed));
    EXPECT_EQ(typed[0u]["____traits____"]["name"].AsText(), "Ann");
    EXPECT_EQ(typed[0u]["____traits____"]["age"].AsUInt32(), 18u);
    EXPECT_EQ(typed[1u]["____traits____"]["name"].AsText(), "Ann");  // string reference 3
    EXPECT_EQ(typed[1u]["____traits____"]["age"].AsUInt32(), 19u);
    // A class name survives only on a target that already is a map.
    Variant existing;
    existing["k"] = true;
    Load(*buffer, person);
    ASSERT_TRUE(AMF3Serializer().Read(*buffer, existing));
    EXPECT_EQ(existing.Type(), V_NAMED_MAP);
    EXPECT_EQ(existing.TypeName(), "com.P");

    EXPECT_FALSE(ReadBytes({0x0A, 0x02}, v));        // no object yet
    EXPECT_FALSE(ReadBytes({0x0A, 0x05, 0x01}, v));  // no traits yet
}

TEST_F(AMF3, ArrayCollectionsAreTheirSource) {
    // 0x07 means inline object, inline traits and externalizable. The class name picks
    // ArrayCollection, and the array that follows becomes the whole value.
    const Bytes collection = Concat({{0x0A, 0x07}, String("flex.messaging.io.ArrayCollection"),
                                     {0x09, 0x05, 0x01, 0x04, 0x01, 0x04, 0x02}});
    Variant v;
    ASSERT_TRUE(ReadBytes(collection, v));
    EXPECT_TRUE(v.IsArray());
    EXPECT_EQ(v.MapSize(), 2u);

    // The second collection names the first one's traits by reference; an object reference
    // after both counts the collections and their sources.
    Variant two;
    // The outer dense array holds 3 items. The second collection uses traits reference 0 and holds
    // ["z"]. 0x0A 0x04 is object reference 2, the first collection's source, after slot 0 (outer)
    // and slot 1 (first collection).
    ASSERT_TRUE(ReadBytes(Concat({{0x09, 0x07, 0x01}, collection, {0x0A, 0x01, 0x09, 0x03, 0x01, 0x06, 0x03, 'z'},
                                  {0x0A, 0x04}}),
                          two));
    EXPECT_EQ(two[1u][0u].AsText(), "z");
    EXPECT_EQ(two[2u].ToXML(), two[0u].ToXML());

    // An externalizable class other than ArrayCollection fails.
    EXPECT_FALSE(ReadBytes(Concat({{0x0A, 0x07}, String("flex.Other"), {0x01}}), v));
}

TEST_F(AMF3, DatesXmlAndByteArraysCarryTheirPayload) {
    Variant v;
    // 0x08 0x01 is an inline date; its 8-byte milliseconds follow.
    Bytes date{0x08, 0x01};
    buffer->Clear();
    AMF0Serializer().WriteNumber(*buffer, 1299333789250.0, false);
    const Bytes ms = Contents(*buffer);
    date.insert(date.end(), ms.begin(), ms.end());
    // [date, bytes, xml, ref date]: every payload is consumed and takes an object slot.
    const Bytes all = Concat({{0x09, 0x09, 0x01}, date, {0x0C, 0x07, 0x00, 0xFF, 0x01}, {0x0B, 0x05, '<', '>'},
                              {0x08, 0x02}});
    // The outer count is 4. The byte array 0x0C 0x07 carries 3 bytes and the XML 0x0B 0x05 carries
    // 2 characters. 0x08 0x02 is object reference 1, which is the date, since slot 0 is the outer
    // array.
    ASSERT_TRUE(ReadBytes(all, v));
    EXPECT_EQ(buffer->Unread(), 0u);
    EXPECT_EQ(v[0u].Type(), V_TIMESTAMP);
    EXPECT_EQ(v[0u].AsText(), "2011-03-05T14:03:09.000");
    EXPECT_EQ(v[1u].AsText(), std::string("\x00\xFF\x01", 3));
    EXPECT_EQ(v[2u].AsText(), "<>");
    EXPECT_EQ(v[3u].AsText(), "2011-03-05T14:03:09.000");
    // A byte array that claims 3 bytes but has only one fails.
    EXPECT_FALSE(ReadBytes({0x0C, 0x07, 0x00}, v));
}

TEST_F(AMF3, DatesOutsideTheEcmaScriptRangeAreRefused) {
    auto date = [this](double ms) {
        buffer->Clear();
        AMF0Serializer().WriteNumber(*buffer, ms, false);
        return Concat({{0x08, 0x01}, Contents(*buffer)});
    };
    Variant v;
    // 8.64e15 ms is the largest date; it prints as year 275760.
    EXPECT_TRUE(ReadBytes(date(8.64e15), v));
    EXPECT_EQ(v.AsText(), "275760-09-13T00:00:00.000");
    EXPECT_TRUE(ReadBytes(date(-8.64e15), v));
    for (double ms : {8.64e15 + 1000, -8.64e15 - 1000, 1e17, -1e17, static_cast<double>(NAN)})
        EXPECT_FALSE(ReadBytes(date(ms), v)) << ms;
}

TEST_F(AMF3, EveryTruncationFailsCleanly) {
    // A dense array of 3 with the associative pair key = "v". It holds a typed object (0x13: one
    // sealed member, m = 128), an ArrayCollection whose array holds string reference 0 ("key"),
    // and a date.
    const Bytes value = Concat({{0x09, 0x07}, String("key"), {0x06}, String("v"), {0x01},
                                {0x0A, 0x13}, String("T"), String("m"), {0x04, 0x81, 0x00},
                                {0x0A, 0x07}, String("flex.messaging.io.ArrayCollection"), {0x09, 0x03, 0x01, 0x06, 0x00},
                                {0x08, 0x01, 0x42, 0x72, 0, 0, 0, 0, 0, 0}});
    Variant whole;
    // The whole value must read, so each failure below comes from the cut alone.
    ASSERT_TRUE(ReadSwitched(value, whole));
    for (size_t n = 0; n < value.size(); ++n) {
        Variant v;
        EXPECT_FALSE(ReadSwitched(Bytes(value.begin(), value.begin() + n), v)) << n;
    }
}

TEST_F(AMF3, NestingIsLimited) {
    auto nested = [](int levels) {
        Bytes bytes;
        // Each level is a dense array of one (0x09 0x03 0x01); the innermost holds null.
        for (int i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0x09, 0x03, 0x01});
        bytes.push_back(0x01);
        return bytes;
    };
    Variant v;
    EXPECT_TRUE(ReadBytes(nested(kMaxAmfDepth), v));
    EXPECT_FALSE(ReadBytes(nested(kMaxAmfDepth + 1), v));
    EXPECT_FALSE(ReadSwitched(nested(2500), v));

    // Collections of collections: the first names the traits, the rest refer to them.
    Bytes collections = Concat({{0x0A, 0x07}, String("flex.messaging.io.ArrayCollection")});
    // Each further collection uses traits reference 0 and wraps the next; the innermost holds
    // null.
    for (int i = 0; i < 3500; ++i) collections.insert(collections.end(), {0x0A, 0x01});
    collections.push_back(0x01);
    EXPECT_FALSE(ReadSwitched(collections, v));

    // A reference may not carry a deep subtree deeper: [deep(60), [[[[[ref 1]]]]]]
    Bytes bytes = Concat({{0x09, 0x05, 0x01}, nested(60)});
    // After six more arrays, 0x09 0x02 is object reference 1, the outermost array of nested(60),
    // since slot 0 is the outer pair.
    for (int i = 0; i < 6; ++i) bytes.insert(bytes.end(), {0x09, 0x03, 0x01});
    bytes.insert(bytes.end(), {0x09, 0x02});
    EXPECT_FALSE(ReadBytes(bytes, v));
}

TEST_F(AMF3, ReferenceBombsFailQuickly) {
    // Element k is an array of two references to element k-1: 2^k nodes from 7 bytes.
    const int levels = 60;
    Bytes bytes{0x09, 0x81, 0x79, 0x01};  // dense count 60+1
    bytes.insert(bytes.end(), {0x09, 0x03, 0x01, 0x04, 0x01});  // slot 1: [1]
    for (int k = 2; k <= levels + 1; ++k) {
        // (k-1)<<1 is object reference k-1, the element read just before: slot 0 is the outer
        // array and element k takes slot k. The value stays below 0x80, so it fits one U29 byte.
        const uint8_t ref = static_cast<uint8_t>((k - 1) << 1);
        bytes.insert(bytes.end(), {0x09, 0x05, 0x01, 0x09, ref, 0x09, ref});
    }
    const auto start = std::chrono::steady_clock::now();
    Variant v;
    EXPECT_FALSE(ReadBytes(bytes, v));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // Strings: one 4000-byte string, then references to it: 8 MB from 8 KB.
    auto manyRefs = [](int refs) {
        // The dense count refs+1 goes into two U29 bytes. For 100 references the header is
        // 101<<1|1 = 203, written as 0x81 0x4B.
        const uint32_t header = static_cast<uint32_t>(refs + 1) << 1 | 1;
        Bytes bytes{0x09, static_cast<uint8_t>(0x80 | header >> 7), static_cast<uint8_t>(header & 0x7F), 0x01};
        // 0xBE 0x41 is 0x3E<<7 | 0x41 = 8001 = 4000<<1|1: an inline string of 4000 bytes, which
        // becomes string entry 0.
        bytes.insert(bytes.end(), {0x06, 0xBE, 0x41});
        bytes.insert(bytes.end(), 4000, 'x');
        for (int i = 0; i < refs; ++i) bytes.insert(bytes.end(), {0x06, 0x00});
        return bytes;
    };
    // 100 references, about 400 KB expanded, read in full; 1999 references must fail.
    ASSERT_TRUE(ReadBytes(manyRefs(100), v));
    EXPECT_EQ(v.MapSize(), 101u);
    EXPECT_EQ(v[100u].AsText().size(), 4000u);
    EXPECT_FALSE(ReadBytes(manyRefs(1999), v));
}
