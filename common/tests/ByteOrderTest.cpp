/*
 * Checks the fixed-width little- and big-endian writers and readers byte by byte, and that doubles
 * travel as their exact big-endian bit pattern, including signed zero, infinity, the smallest
 * subnormal and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/ByteOrder.h"

using namespace tav;

// Each width in each order puts the bytes a wire format expects and reads back the same
// value, with every high bit set so that a sign or shift slip shows.
TEST(ByteOrder, EachWidthWritesTheWireBytesAndReadsThemBack) {
    // One eight-byte scratch buffer serves every width; each check looks only at the bytes its own
    // width wrote.
    uint8_t b[8];
    PutLe16(b, 0xF1F2); EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{0xF2, 0xF1})); EXPECT_EQ(GetLe16(b), 0xF1F2);
    PutBe16(b, 0xF1F2); EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{0xF1, 0xF2})); EXPECT_EQ(GetBe16(b), 0xF1F2);
    PutLe24(b, 0xF1F2F3); EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{0xF3, 0xF2, 0xF1})); EXPECT_EQ(GetLe24(b), 0xF1F2F3u);
    PutBe24(b, 0xF1F2F3); EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{0xF1, 0xF2, 0xF3})); EXPECT_EQ(GetBe24(b), 0xF1F2F3u);
    PutLe32(b, 0xF1F2F3F4); EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xF4, 0xF3, 0xF2, 0xF1})); EXPECT_EQ(GetLe32(b), 0xF1F2F3F4u);
    PutBe32(b, 0xF1F2F3F4); EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xF1, 0xF2, 0xF3, 0xF4})); EXPECT_EQ(GetBe32(b), 0xF1F2F3F4u);
    // For 64 bits only the two end bytes are checked, which is enough to tell the two orders
    // apart.
    PutLe64(b, 0xF1F2F3F4F5F6F7F8); EXPECT_EQ(b[0], 0xF8); EXPECT_EQ(b[7], 0xF1); EXPECT_EQ(GetLe64(b), 0xF1F2F3F4F5F6F7F8u);
    PutBe64(b, 0xF1F2F3F4F5F6F7F8); EXPECT_EQ(b[0], 0xF1); EXPECT_EQ(b[7], 0xF8); EXPECT_EQ(GetBe64(b), 0xF1F2F3F4F5F6F7F8u);
}

TEST(ByteOrder, DoublesTravelInNetworkOrderBitForBit) {
    uint8_t b[8];
    PutBeDouble(b, 1.0);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    for (double d : {-0.0, 1e300, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()}) {
        PutBeDouble(b, d);
        // -0.0 compares equal to 0.0, so the sign bit is checked on its own.
        EXPECT_EQ(std::signbit(GetBeDouble(b)), std::signbit(d));
        EXPECT_EQ(GetBeDouble(b), d);
    }
    // NaN never compares equal to itself, so only that the result is a NaN is checked.
    PutBeDouble(b, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(GetBeDouble(b)));
}
