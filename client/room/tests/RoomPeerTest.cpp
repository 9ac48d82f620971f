// The room's remote users and volumes behind a real room view and a scripted movie: the
// movie's calls open, switch and close peer channels on the fake peer library, and their
// audio lands in the audio engine's remote slots.
#include <stdlib.h>
#include <unistd.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "client/room/FlashView.h"
#include "client/room/RoomEngine.h"
#include "client/room/VelaP2PPeerManager.h"
#include "client/room/tests/PeerTestUtil.h"
#include "client/room/tests/RoomViewRig.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tests/HelperWait.h"
#include "tests/fakes/FakeControl.h"

namespace fs = std::filesystem;

namespace {

// Fixture that opens a room view wired to fake tap, audio, peer and seed libraries and requires a
// live peer manager before each test. Its helpers send the movie's user calls and inspect the
// per-position channel copies and the fake audio slots.
class RoomPeerTest : public roomrig::RoomViewRig {
protected:
    void SetUp() override {
        RoomViewRig::SetUp();
        Fakes({"TapServer.so", "VelaAudio.so", "TavPeer.so", "TavSeed.so"});
        NewView([](CFlashView& v) {
            v.m_strPeerIP = "127.0.0.1";
            v.m_strPeerPort = "26880";
        });
        // Every test needs the audio table of the fake audio library, so a failed init stops here.
        ASSERT_TRUE(InitReply().has_value());
        ASSERT_NE(engine->PeerManager(), nullptr);
        ASSERT_FALSE(engine->PeerManager()->Stopped());
        audio = Controls<FakeAudioTable>("VelaAudio.so");
        ASSERT_NE(audio, nullptr);
    }
    // UserOpen(100, 8) sends "<string>100</string><number>8</number>": the user id as a string,
    // the position as a number.
    void UserOpen(int user, int index) {
        Invoke("TavAppP2PUserOpen",
               "<string>" + std::to_string(user) + "</string><number>" + std::to_string(index) + "</number>");
    }
    void UserClose(int user) { Invoke("TavAppP2PUserClose", "<string>" + std::to_string(user) + "</string>"); }
    void UserMute(int user) { Invoke("TavAppP2PUserMute", "<string>" + std::to_string(user) + "</string>"); }
    std::vector<fs::path> CopyFiles() const { return peertest::CopyFiles(install_); }
    std::unique_ptr<peertest::Copy> CopyOf(int type) { return peertest::CopyOf(install_, type); }
    // Polls the copy's journal for the text as a substring, so an expected sequence of lines must
    // appear contiguously; false once the helper limit passes.
    bool WaitJournalHas(peertest::Copy& c, const std::string& text) {
        return tavtest::WaitUntil([&] { return c.Journal().find(text) != std::string::npos; });
    }
    // Sums fed bytes over slots 0 to 7. When this total equals one slot's count, no frame reached
    // any other slot.
    int FedTotal() {
        int total = 0;
        for (int i = 0; i < 8; ++i) total += audio->RemoteFedBytes(i);
        return total;
    }

    FakeAudioTable* audio = nullptr;
};

// Only the length matters: the fed-byte counts compare sizes such as 40 against 1000.
std::vector<uint8_t> Bytes(size_t n) { return std::vector<uint8_t>(n, 0x5a); }

}  // namespace

// Users 100 to 108 on positions 8 to 16 take slots 0 to 7 in opening order. User 108 gets 255,
// meaning no slot, yet still gets a channel copy, so nine copies exist. Its 1000 bytes must add
// nothing, leaving the total at 40.
TEST_F(RoomPeerTest, NineUsersFillEightSlotsAndTheNinthFeedsNone) {
    for (int i = 0; i < 9; ++i) UserOpen(100 + i, 8 + i);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(engine->RemoteIndexOf(100 + i), i) << i;
    EXPECT_EQ(engine->RemoteIndexOf(108), 255);
    ASSERT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().size() == 9; }));

    auto first = CopyOf(8), ninth = CopyOf(16);
    ASSERT_TRUE(first && ninth);
    ASSERT_TRUE(WaitJournalHas(*first, "start 123408 127.0.0.1 26880\nrate 160\nadd 100\n")) << first->Journal();
    ASSERT_TRUE(WaitJournalHas(*ninth, "add 108\n")) << ninth->Journal();
    first->Deliver(100, 9, Bytes(40));
    ninth->Deliver(108, 9, Bytes(1000));
    ASSERT_TRUE(first->WaitDelivered() && ninth->WaitDelivered());
    EXPECT_EQ(audio->RemoteFedBytes(0), 40);
    EXPECT_EQ(FedTotal(), 40);
}

// Opening position 10 makes the position 9 channel log "remove 201" and then "add 0", and
// reopening 9 does the same to 10. At most one of the two positions carries a real user.
TEST_F(RoomPeerTest, PositionsNineAndTenExcludeEachOther) {
    UserOpen(201, 9);
    auto nine = CopyOf(9);
    ASSERT_TRUE(nine);
    ASSERT_TRUE(WaitJournalHas(*nine, "add 201\n"));
    UserOpen(202, 10);
    EXPECT_TRUE(WaitJournalHas(*nine, "add 201\nremove 201\nadd 0\n")) << nine->Journal();
    auto ten = CopyOf(10);
    ASSERT_TRUE(ten);
    ASSERT_TRUE(WaitJournalHas(*ten, "add 202\n"));
    UserOpen(203, 9);
    EXPECT_TRUE(WaitJournalHas(*ten, "add 202\nremove 202\nadd 0\n")) << ten->Journal();
    EXPECT_TRUE(WaitJournalHas(*nine, "add 0\nremove 0\nadd 203\n")) << nine->Journal();
}

// The closed user's channel on position 8 still delivers 500 bytes. The slot, now held by 302,
// must count only 302's 20 bytes.
TEST_F(RoomPeerTest, AClosedUsersFramesNeverReachTheSlotALaterUserTook) {
    UserOpen(301, 8);
    const int slot = engine->RemoteIndexOf(301);
    auto a = CopyOf(8);
    ASSERT_TRUE(a);
    ASSERT_TRUE(WaitJournalHas(*a, "add 301\n"));
    UserClose(301);
    EXPECT_EQ(engine->RemoteIndexOf(301), 255);
    // The next user gets the freed slot on another position; the closed user's channel is
    // still there until it idles out.
    UserOpen(302, 11);
    EXPECT_EQ(engine->RemoteIndexOf(302), slot);
    auto b = CopyOf(11);
    ASSERT_TRUE(b);
    ASSERT_TRUE(WaitJournalHas(*b, "add 302\n"));
    a->Deliver(301, 9, Bytes(500));
    b->Deliver(302, 9, Bytes(20));
    ASSERT_TRUE(a->WaitDelivered() && b->WaitDelivered());
    EXPECT_EQ(audio->RemoteFedBytes(slot), 20);
    EXPECT_EQ(FedTotal(), 20);
}

// seen records the slot's flag after each of three mutes of the same user: 1, 0, 1.
TEST_F(RoomPeerTest, MuteTogglesOneRoomWideFlag) {
    UserOpen(401, 8);
    const int slot = engine->RemoteIndexOf(401);
    std::vector<int> seen;
    for (int i = 0; i < 3; ++i) {
        UserMute(401);
        seen.push_back(audio->RemoteMuted(slot));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 1}));
    // A user open resets the flag; a user without a slot reaches none.
    UserOpen(402, 9);
    UserMute(999);
    EXPECT_EQ(audio->RemoteMuted(slot), 1);
    UserMute(401);
    EXPECT_EQ(audio->RemoteMuted(slot), 0);
}

// Singing on position 8 leaves one channel copy, the one for position 12. The other channels drop
// from the usual rate of 160 to 8, both existing ones and ones opened while singing, and go back
// to 160 when the microphone closes.
TEST_F(RoomPeerTest, SingingFreesItsPositionAndLimitsTheOtherChannels) {
    UserOpen(501, 8);
    UserOpen(502, 12);
    auto eight = CopyOf(8), twelve = CopyOf(12);
    ASSERT_TRUE(eight && twelve);
    ASSERT_TRUE(WaitJournalHas(*twelve, "add 502\n"));
    // The copy is closed before the microphone opens so that the unload can really remove position
    // 8's channel.
    eight->Close();  // lets the channel's unload really unload it

    Invoke("TavAppMicrophoneOpen", "<number>8</number>");
    ASSERT_TRUE(engine->MicrophoneIsOpen());
    EXPECT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().size() == 1; }));
    EXPECT_EQ(twelve->t->OutRateLimit(), 8);
    // Opened while singing: limited too.
    UserOpen(503, 13);
    auto thirteen = CopyOf(13);
    ASSERT_TRUE(thirteen);
    EXPECT_TRUE(WaitJournalHas(*thirteen, "start 123413 127.0.0.1 26880\nrate 8\nadd 503\n")) << thirteen->Journal();

    Invoke("TavAppMicrophoneClose", "");
    EXPECT_EQ(twelve->t->OutRateLimit(), 160);
    EXPECT_EQ(thirteen->t->OutRateLimit(), 160);
}

// "TRUE" comes back as mute true. Voice volume was never set and reads 0.
TEST_F(RoomPeerTest, VolumesAreSetAndReadBack) {
    Invoke("TavAppSetVolumes",
           "<string>80</string><string>60</string><string>50</string><string>3</string><string>TRUE</string>");
    auto reply = Invoke("TavAppGetVolumes", "");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply,
              "<string><return value=\"true\"><mainvolume>80</mainvolume><micvolume>60</micvolume>"
              "<musicvolume>50</musicvolume><soundvolume>3</soundvolume><voicevolume>0</voicevolume>"
              "<mute>true</mute></return></string>");
}

// Leaving the room drops the peer manager and deletes all three channel copies without waiting.
TEST_F(RoomPeerTest, RoomStopFreesEveryChannel) {
    for (int i = 0; i < 3; ++i) UserOpen(600 + i, 8 + i);
    ASSERT_TRUE(tavtest::WaitUntil([&] { return CopyFiles().size() == 3; }));
    view->OnKaraokeRoomOut();
    EXPECT_EQ(engine->PeerManager(), nullptr);
    EXPECT_TRUE(CopyFiles().empty());
}
