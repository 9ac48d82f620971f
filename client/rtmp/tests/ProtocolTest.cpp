// The connection protocol's stream table and chunk stream id pool.
#include <gtest/gtest.h>

#include "client/rtmp/RTMPProtocol.h"

using namespace vela_rtmp;

namespace {

// CreateStream takes the id in and gives it back out. A free id from 1 to 255 is used as given,
// while 0 picks the lowest free one, here 3 once 1 and 2 are taken. With all 255 slots in use, 0
// fails, and 256 fails as out of range.
TEST(Protocol, StreamTableSlots) {
    CVelaRTMPProtocol protocol(nullptr);
    uint32_t id = 2;
    ASSERT_TRUE(protocol.CreateStream(id));
    id = 1;
    ASSERT_TRUE(protocol.CreateStream(id));
    id = 0;
    ASSERT_TRUE(protocol.CreateStream(id));
    EXPECT_EQ(id, 3u);
    for (uint32_t expect = 4; expect < 256; ++expect) {
        id = 0;
        ASSERT_TRUE(protocol.CreateStream(id));
        EXPECT_EQ(id, expect);
    }
    id = 0;
    EXPECT_FALSE(protocol.CreateStream(id));
    id = 256;
    EXPECT_FALSE(protocol.CreateStream(id));
    EXPECT_EQ(protocol.ListStreams().size(), 255u);

    // Freshly created streams are neutral. ResetStream refuses them, and CloseStream empties the
    // slot only once.
    EXPECT_FALSE(protocol.ResetStream(5, false));  // neutral: nothing to reset
    EXPECT_TRUE(protocol.CloseStream(5));
    EXPECT_EQ(protocol.GetStream(5), nullptr);
    EXPECT_FALSE(protocol.CloseStream(5));
    auto other = std::make_unique<CVelaRTMPStream>(ST_NET_OUT, 6, "x", &protocol, protocol.Id(), 128);
    // ReplaceNeutralStream fills a neutral slot with a typed stream; ResetStream with true turns
    // it back into a neutral one.
    EXPECT_TRUE(protocol.ReplaceNeutralStream(6, std::move(other)));
    EXPECT_EQ(protocol.GetStream(6)->Type(), ST_NET_OUT);
    EXPECT_TRUE(protocol.ResetStream(6, true));
    EXPECT_EQ(protocol.GetStream(6)->Type(), ST_NEUTRAL);
}

// The pool hands out 20 to 59 in order, then 0 once empty. An id released twice comes back only
// once, and an id outside the pool is ignored.
TEST(Protocol, ChannelIdsGoBackOnce) {
    CVelaRTMPProtocol protocol(nullptr);
    std::vector<uint32_t> taken;
    for (uint32_t id; (id = protocol.AllocateChannel()) != 0;) taken.push_back(id);
    ASSERT_EQ(taken.size(), 40u);
    EXPECT_EQ(taken.front(), 20u);
    EXPECT_EQ(taken.back(), 59u);
    protocol.ReleaseChannel(33);
    protocol.ReleaseChannel(33);
    protocol.ReleaseChannel(70);  // never handed out
    EXPECT_EQ(protocol.AllocateChannel(), 33u);
    EXPECT_EQ(protocol.AllocateChannel(), 0u);
}

TEST(Protocol, ChunkSizeLimits) {
    CVelaRTMPProtocol protocol(nullptr);
    EXPECT_TRUE(protocol.SetChunkSizeIn(8192));
    EXPECT_EQ(protocol.ChunkSizeIn(), 8192u);
    // A size above 8192 is refused and marks the connection as closing, keeping the old size.
    EXPECT_FALSE(protocol.SetChunkSizeIn(8193));
    EXPECT_TRUE(protocol.Closing());
    EXPECT_EQ(protocol.ChunkSizeIn(), 8192u);
    // The call succeeds, but a size below the current 128 is not applied.
    EXPECT_TRUE(protocol.SetChunkSizeOut(64));  // lower: ignored
    EXPECT_EQ(protocol.ChunkSizeOut(), 128u);
}

}  // namespace
