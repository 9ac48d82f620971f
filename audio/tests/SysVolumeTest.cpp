/*
 * These tests check CNodeSysVolumeControl against a mixer stored in an ini file. WriteMixer
 * describes the cards, tav::CreateFileMixer wraps the file, and every result is checked by reading
 * the same file back with the profile helpers. Reads come from a single card, and writes go to
 * every card that has the control and a usable range. The mute state comes from the last card that
 * has a mute control. With no file at all, each getter leaves its output unchanged and each setter
 * writes nothing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "AudioRig.h"
#include "audio/NodeSysVolumeControl.h"
#include "common/Profile.h"

namespace velamedia::test {
namespace {

using tav::MixerLine;

// Card 0: speakers 0..65535 at 32768, not muted, microphone 0..100 at 30. Card 1: speakers
// 0..20 at 10, muted, no microphone. Card 2: no controls. Card 3: a volume without a range.
std::string WriteMixer(const TempDir& dir) {
    std::string path = dir.File("mixer.ini");
    std::ofstream(path) << "[Mixer]\nDevices=4\n"
                           "[Device0]\nMaster=32768\nMasterMin=0\nMasterMax=65535\nMasterMute=0\n"
                           "Capture=30\nCaptureMin=0\nCaptureMax=100\n"
                           "[Device1]\nMaster=10\nMasterMin=0\nMasterMax=20\nMasterMute=1\n"
                           "[Device2]\n"
                           "[Device3]\nMaster=5\nMasterMin=5\nMasterMax=5\n";
    return path;
}

TEST(SysVolume, ReadingTakesTheFirstCardAndSettingChangesEveryCard) {
    TempDir dir;
    std::string file = WriteMixer(dir);
    CNodeSysVolumeControl node(nullptr, tav::CreateFileMixer(file));
    int32_t percent = -1;
    // Card 0 holds 32768 on 0..65535, which the node reports as 50 percent.
    node.GetSystemVolume(MixerLine::Speakers, &percent);
    EXPECT_EQ(percent, 50);
    node.GetSystemVolume(MixerLine::Microphone, &percent);
    EXPECT_EQ(percent, 30);

    // 50 percent of 65535 is 32767.5, and it is stored as 32767. Card 1 stays at 10, which is 50
    // percent of 20. Card 3 has min equal to max, so it is skipped.
    node.SetSystemVolume(MixerLine::Speakers, 50);
    EXPECT_EQ(tav::ProfileGetInt("Device0", "Master", -1, file), 32767);
    EXPECT_EQ(tav::ProfileGetInt("Device1", "Master", -1, file), 10);
    EXPECT_EQ(tav::ProfileGetInt("Device3", "Master", -1, file), 5);  // no range: left alone
    node.SetSystemVolume(MixerLine::Microphone, 75);
    EXPECT_EQ(tav::ProfileGetInt("Device0", "Capture", -1, file), 75);
    // Card 1 has no Capture key, and setting the microphone does not create one.
    EXPECT_EQ(tav::ProfileGetString("Device1", "Capture", "", file), "");

    // The last card with the mute control decides.
    bool mute = false;
    node.GetSystemMute(&mute);
    // Card 0 is unmuted but card 1 is muted, so the node reports muted.
    EXPECT_TRUE(mute);
    node.SetSystemMute(false);
    EXPECT_EQ(tav::ProfileGetInt("Device0", "MasterMute", -1, file), 0);
    EXPECT_EQ(tav::ProfileGetInt("Device1", "MasterMute", -1, file), 0);
    node.GetSystemMute(&mute);
    EXPECT_FALSE(mute);
}

// none.ini does not exist, so no card is usable. The preset 42 and true must come back unchanged,
// and the setters must not fail.
TEST(SysVolume, WithoutUsableCardsTheStoredValuesStay) {
    TempDir dir;
    CNodeSysVolumeControl node(nullptr, tav::CreateFileMixer(dir.File("none.ini")));
    int32_t percent = 42;
    bool mute = true;
    node.GetSystemVolume(MixerLine::Speakers, &percent);
    node.GetSystemMute(&mute);
    node.SetSystemVolume(MixerLine::Speakers, 10);
    node.SetSystemMute(false);
    EXPECT_EQ(percent, 42);
    EXPECT_TRUE(mute);
}

}  // namespace
}  // namespace velamedia::test
