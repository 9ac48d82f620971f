/*
 * Tests UTF-8 and UTF-16 conversion over characters of every encoded length and on invalid input,
 * and how strict the Base64 decoder is, including its size limit.
 */
#include <gtest/gtest.h>

#include "common/Base64.h"
#include "common/TextConv.h"

TEST(TextConv, RoundTripsAllPlanes) {
    std::string s = "Zoé 房间 \xF0\x9F\x8E\xA4 end";  // 2-, 3- and 4-byte characters
    std::u16string u = tav::Utf8ToUtf16(s);
    // The four-byte character becomes a surrogate pair in UTF-16.
    EXPECT_EQ(u, u"Zoé 房间 \U0001F3A4 end");
    EXPECT_EQ(tav::Utf16ToUtf8(u), s);
    EXPECT_EQ(tav::Utf16LeBytesToUtf8(tav::Utf8ToUtf16LeBytes(s)), s);
    // Each code unit becomes two bytes, low byte first, with no byte-order mark.
    EXPECT_EQ(tav::Utf8ToUtf16LeBytes("A房"), std::string("A\0\x3F\x62", 4));
}

TEST(TextConv, InvalidInputBecomesReplacementCharacter) {
    EXPECT_EQ(tav::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
    // Each byte of a broken or overlong sequence becomes its own replacement character.
    EXPECT_EQ(tav::Utf8ToUtf16("\xE6\x88"), u"\uFFFD\uFFFD");      // truncated
    EXPECT_EQ(tav::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");      // overlong
    EXPECT_EQ(tav::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(tav::Utf8Length("房间ab"), 4u);
    EXPECT_EQ(tav::Utf8Prefix("房间ab", 1), "房");
}

TEST(Base64, EncodeAndDecodeRules) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {std::string("\xFF\x00\x80", 3), "/wCA"}};
    for (const auto& c : cases) {
        EXPECT_EQ(tav::Base64Encode(c.bytes), c.text);
        EXPECT_EQ(tav::Base64Decode(c.text), c.bytes) << c.text;
    }
    // The leading '+' and space yield no bytes, while a newline or a non-ASCII byte fails the
    // whole decode.
    EXPECT_EQ(tav::Base64Decode("+ Zm9v"), "foo");
    EXPECT_EQ(tav::Base64Decode("Zm9vYg"), "foo");        // a short remainder is ignored
    EXPECT_EQ(tav::Base64Decode("Zg=x"), "f");            // after "=" in third place the fourth is not read
    EXPECT_EQ(tav::Base64Decode("Zm9v\nYg=="), std::nullopt);
    EXPECT_EQ(tav::Base64Decode("Zm\xC3\xA9"), std::nullopt);
    EXPECT_EQ(tav::Base64Decode("=m9v"), std::nullopt);
    // Each group of four characters gives three bytes: 680 characters decode to 510 bytes, within
    // the default limit, and 684 to 513, over it, until a larger limit is passed.
    EXPECT_TRUE(tav::Base64Decode(std::string(680, 'A')).has_value());  // 510 bytes
    EXPECT_FALSE(tav::Base64Decode(std::string(684, 'A')).has_value());  // 513 bytes
    EXPECT_TRUE(tav::Base64Decode(std::string(684, 'A'), 1024).has_value());
}
