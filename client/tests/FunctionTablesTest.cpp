/*
 * Pins a memory layout that code outside this program depends on. It checks the slot index of
 * chosen entries in two function-pointer tables, and the byte order and minimum buffer size of two
 * packet heads, each read and written back.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "tav/AudioFunctionTable.h"
#include "tav/AudioPacket.h"
#include "tav/PeerFunctionTable.h"
#include "tav/RtmpRelayPacket.h"
#include "tav/SubStreamType.h"

// Turns a member's byte offset into its index among pointer-sized slots. With 8-byte pointers, an
// offset of 48 gives slot 6.
#define SLOT(table, member) (offsetof(table, member) / sizeof(void*))

TEST(FunctionTables, SlotsSitWhereTheLibrariesPutThem) {
    EXPECT_EQ(SLOT(AudioFunctionTable, AudioInit), 0u);
    EXPECT_EQ(SLOT(AudioFunctionTable, RecordSetMeterOutputs), 6u);
    EXPECT_EQ(SLOT(AudioFunctionTable, MusicSelectTrack), 14u);
    EXPECT_EQ(SLOT(AudioFunctionTable, MusicGetTags), 18u);
    EXPECT_EQ(SLOT(AudioFunctionTable, MusicSetPositionOutput), 21u);
    EXPECT_EQ(SLOT(AudioFunctionTable, MicGetMonitor), 27u);
    EXPECT_EQ(SLOT(AudioFunctionTable, RemoteFeed), 30u);
    EXPECT_EQ(SLOT(AudioFunctionTable, MasterGetMute), 32u);
    EXPECT_EQ(SLOT(AudioFunctionTable, SetVoiceSetting), 43u);
    EXPECT_EQ(SLOT(PeerFunctionTable, PeerStart), 2u);
    EXPECT_EQ(SLOT(PeerFunctionTable, PeerAddStream), 4u);
    EXPECT_EQ(SLOT(PeerFunctionTable, PeerSetOutRateLimit), 7u);
}

TEST(FunctionTables, PacketHeadsAreLittleEndian) {
    // The first four bytes read little-endian give the 440.0f note, and the next four give -2. The
    // ninth byte lies past the head and is never read.
    const unsigned char audio[] = {0x00, 0x00, 0xDC, 0x43, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
    tav::AudioPacketHeader h;
    ASSERT_TRUE(tav::ReadAudioPacketHeader(audio, sizeof audio, &h));
    EXPECT_EQ(h.noteHz, 440.0f);
    EXPECT_EQ(h.positionMs, -2);
    // A buffer one byte shorter than the eight bytes the writer produces is refused.
    EXPECT_FALSE(tav::ReadAudioPacketHeader(audio, 7, &h));
    unsigned char out[8];
    tav::WriteAudioPacketHeader(out, h);
    EXPECT_EQ(0, memcmp(out, audio, 8));

    unsigned char relay[21] = {};
    tav::WriteRtmpRelayCounter(relay, 0x01020304);
    EXPECT_EQ(relay[0], 0x04);
    EXPECT_EQ(relay[3], 0x01);
    uint32_t counter = 0;
    EXPECT_TRUE(tav::ReadRtmpRelayCounter(relay, sizeof relay, &counter));
    EXPECT_EQ(counter, 0x01020304u);
    // The counter sits in the first four bytes, but the reader still demands the full 21-byte
    // buffer.
    EXPECT_FALSE(tav::ReadRtmpRelayCounter(relay, 20, &counter));
    EXPECT_EQ(tav::kSubStreamAudio, 9);
}
