/*
 * Checks Variant through its behaviour alone. Indexing turns a null value into a map, and arrays
 * are maps whose items sit under generated __index__value__N keys. Numbers convert between widths
 * by truncating and keeping low bits, and values print as text and as indented XML. Copies are
 * deep, may take their source from inside the target, and very deep trees copy, print and free
 * without deep recursion. The file also covers the free text and file helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/rtmp/Variant.h"

using namespace vela_rtmp;

TEST(Variant, MapsAndArrays) {
    Variant v;
    // Indexing a null variant makes it a map and adds the key with a null value.
    v["a"];
    EXPECT_EQ(v.Type(), V_MAP);
    EXPECT_EQ(v.MapSize(), 1u);
    EXPECT_EQ(v["a"].Type(), V_NULL);
    EXPECT_FALSE(v.IsArray());

    Variant list;
    for (int i = 0; i < 3; ++i) list.AppendItem(Variant("x"));
    EXPECT_TRUE(list.IsArray());
    EXPECT_EQ(list.MapSize(), 3u);
    // Items are stored under generated keys counting up from 0.
    for (const char* key : {"__index__value__0", "__index__value__1", "__index__value__2"}) EXPECT_TRUE(list.HasKey(key));

    // The index of AppendItem counts named keys too.
    Variant mixed;
    mixed["name"] = "n";
    // One named key already exists, so this item gets index 1.
    mixed.AppendItem(Variant("x"));
    EXPECT_TRUE(mixed.HasKey("__index__value__1"));

    Variant keys;
    Variant three;
    three = 3.0;
    // A numeric key becomes an index key, so 3.0 gives __index__value__3; a string key is used as
    // written and a null key becomes the empty string.
    keys[three] = true;
    keys[Variant("s")] = true;
    keys[Variant()] = true;
    EXPECT_TRUE(keys.HasKey("__index__value__3"));
    EXPECT_TRUE(keys.HasKey("s"));
    EXPECT_TRUE(keys.HasKey(""));

    Variant leaf;
    leaf = 5;
    // A scalar is no map: it has no entries, and SetTypeName and MarkArray leave its type as it
    // was.
    EXPECT_EQ(leaf.MapSize(), 0u);
    EXPECT_EQ(leaf.begin(), leaf.end());
    EXPECT_FALSE(leaf.HasKey("a"));
    leaf.SetTypeName("T");
    EXPECT_EQ(leaf.Type(), V_INT32);
    leaf.MarkArray();
    EXPECT_EQ(leaf.Type(), V_INT32);
}

TEST(Variant, Conversions) {
    auto of = [](auto value) {
        Variant v;
        v = value;
        return v;
    };
    // Doubles truncate toward zero, so -1.9 gives -1.
    EXPECT_EQ(of(-1.9).AsInt32(), -1);
    EXPECT_EQ(of(4294967295.0).AsUInt32(), 4294967295u);
    // Narrowing keeps the low bits: 257 as a byte is 1 and 0x123456789 as int32 is 0x23456789.
    EXPECT_EQ(of(int32_t{257}).AsUInt8(), 1);
    EXPECT_TRUE(of(-0.0).AsBool());
    EXPECT_FALSE(of(0.0).AsBool());
    EXPECT_EQ(of(int8_t{-2}).AsInt16(), -2);
    EXPECT_EQ(of(int8_t{-2}).AsInt32(), -2);
    EXPECT_EQ(of(uint16_t{65535}).AsInt32(), 65535);
    EXPECT_EQ(of(int64_t{0x123456789}).AsInt32(), 0x23456789);
    EXPECT_EQ(of(uint64_t{UINT64_MAX}).AsDouble(), 18446744073709551615.0);
    EXPECT_EQ(of(true).AsInt32(), 1);
    // Strings are not parsed as numbers; "7" converts to 0.
    EXPECT_EQ(of(std::string("7")).AsInt32(), 0);
    // Out-of-range and NaN doubles convert without undefined behaviour.
    EXPECT_EQ(of(std::nan("")).AsUInt32(), 0u);
    EXPECT_EQ(of(1e300).AsInt16(), -1);

    EXPECT_EQ(of(2.5).AsText(), "2.5");
    // Number text keeps six significant digits like %g, so 1000000 prints as 1e+06 while 123456
    // prints in full.
    EXPECT_EQ(of(uint32_t{1000000}).AsText(), "1e+06");
    EXPECT_EQ(of(uint32_t{123456}).AsText(), "123456");
    EXPECT_EQ(of(false).AsText(), "false");
    // Fields follow struct tm order, months counted from 0 and years from 1900, so mon 2 and year
    // 111 print as 2011-03.
    VariantDateTime when{9, 3, 14, 5, 2, 111, 6, 63, 0};
    EXPECT_EQ(of(when).AsText(), "2011-03-05T14:03:09.000");
    EXPECT_EQ(of(when).AsDateTime().hour, 14);
    // A value that is not a date converts to an all-zero date.
    EXPECT_EQ(of(1.0).AsDateTime().year, 0);

    // V_NUMERIC matches integer and double types but not bool; any other type must match exactly.
    EXPECT_FALSE(of(int8_t{1}).TypeDiffers(V_NUMERIC));
    EXPECT_FALSE(of(1.0).TypeDiffers(V_NUMERIC));
    EXPECT_TRUE(of(true).TypeDiffers(V_NUMERIC));
    EXPECT_TRUE(of(int16_t{1}).TypeDiffers(V_INT32));
}

TEST(Variant, ToXmlAndEquality) {
    Variant x;
    x["a"] = true;
    // Each nesting level adds four spaces of indent, and the second argument is the starting
    // depth.
    EXPECT_EQ(x.ToXML("x", 0), "<MAP name=\"x\" isArray=\"0\">\n    <BOOL name=\"a\">true</BOOL>\n</MAP>");
    Variant named = x;
    EXPECT_EQ(named, x);
    // The type name takes part in equality and turns MAP into NAMED_MAP in the XML.
    named.SetTypeName("flex.T");
    EXPECT_NE(named, x);
    EXPECT_EQ(named.ToXML("", 1), "    <NAMED_MAP name=\"\" typeName=\"flex.T\" isArray=\"0\">\n"
                                  "        <BOOL name=\"a\">true</BOOL>\n    </NAMED_MAP>");
    Variant n;
    EXPECT_EQ(n.ToXML("k"), "<NULL name=\"k\"></NULL>");
    n = uint8_t{7};
    EXPECT_EQ(n.ToXML("k"), "<UINT8 name=\"k\">7</UINT8>");
}

TEST(Variant, CopiesAreDeepAndMayComeFromInsideTheTree) {
    Variant tree;
    tree["a"]["b"] = "deep";
    tree["a"]["c"].AppendItem(Variant("item"));
    Variant copy = tree;
    copy["a"]["b"] = "changed";
    EXPECT_EQ(tree["a"]["b"].AsText(), "deep");
    EXPECT_TRUE(copy["a"]["c"].IsArray());

    tree = tree["a"];  // the source lives inside the target
    EXPECT_EQ(tree["b"].AsText(), "deep");
    // Moving from a child of the very slot being assigned, and appending a value taken from the
    // same tree, must work as well.
    tree["c"] = std::move(tree["c"]["__index__value__0"]);
    EXPECT_EQ(tree["c"].AsText(), "item");
    tree.AppendItem(tree["b"]);
    // The tree holds b and c, so the appended item gets index 2.
    EXPECT_EQ(tree["__index__value__2"].AsText(), "deep");
}

TEST(Variant, VeryDeepTreesCopyPrintAndFreeWithoutRecursion) {
    Variant root;
    Variant* node = &root;
    // Builds a chain 100000 maps deep, each level under key "d".
    for (int i = 0; i < 100000; ++i) node = &(*node)["d"];
    *node = "bottom";
    Variant copy = root;
    node = &copy;
    for (int i = 0; i < 100000; ++i) node = &(*node)["d"];
    EXPECT_EQ(node->AsText(), "bottom");
    const std::string xml = root.ToXML();
    // The XML is cut off with "..." before it reaches the bottom value.
    EXPECT_NE(xml.find("..."), std::string::npos);
    EXPECT_EQ(xml.find("bottom"), std::string::npos);
}

TEST(Variant, TextHelpers) {
    EXPECT_EQ(FormatText("%s-%d", "a", 5), "a-5");
    const std::string longText = FormatText("%5000d", 1);
    // Output is capped at 4094 characters however wide the format asks for.
    EXPECT_EQ(longText.size(), 4094u);
    // The byte length is passed explicitly; here six input bytes give two UTF-16 code units.
    EXPECT_EQ(AnsiToWide("\xE4\xBD\xA0\xE5\xA5\xBD", 6), u"\u4f60\u597d");
    // FileExists is true for a directory too.
    EXPECT_TRUE(FileExists("/"));
    EXPECT_FALSE(FileExists("/no/such/file/here"));
}
