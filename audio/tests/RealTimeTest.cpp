// The engine on its real 1 ms timer, with the device velaaudio.ini names.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "AudioRig.h"
#include "audio/AudioSettings.h"
#include "audio/NodeDxPlaySound.h"
#include "audio/NodeMp3Decoder.h"
#include "platform/Process.h"

namespace velamedia::test {
namespace {

using namespace std::chrono_literals;

// Runs the test inside a temporary folder, as the client runs in its installation folder.
struct InFolder {
    // Saves the current directory before switching to dir, and the destructor switches back, so
    // each test looks for velaaudio.ini in its own temporary folder and leaves the process where
    // it found it.
    explicit InFolder(const std::string& dir) : previous(tav::CurrentDirectory()) { tav::SetCurrentDirectory(dir); }
    ~InFolder() { tav::SetCurrentDirectory(previous); }
    std::string previous;
};

// Uses sox to make a 16-bit stereo 44.1 kHz sine of the given length and pitch, then uses lame to
// encode it at 128 kbps. A tool failure is recorded as a non-fatal expectation, and the MP3 path
// is returned either way.
std::string MakeSineMp3(const TempDir& dir, const std::string& seconds, const std::string& hz) {
    EXPECT_TRUE(RunTool("sox", {"-q", "-n", "-r", "44100", "-c", "2", "-b", "16", dir.File("s.wav"), "synth", seconds,
                                "sine", hz}));
    EXPECT_TRUE(RunTool("lame", {"--quiet", "-b", "128", dir.File("s.wav"), dir.File("s.mp3")}));
    return dir.File("s.mp3");
}

// Engine, device owner and a song decoder feeding a player, as the karaoke path builds them.
struct Player {
    // The engine is opened and started before anything is attached. The owner's Start result is
    // stored, not asserted, so a test without a sound card can still check it. The path is
    // attached with PostAndWait, so it is in place before the decoder opens the file and starts
    // playing.
    explicit Player(const std::string& mp3) {
        engine.Open();
        EXPECT_EQ(engine.Start(), 0);
        ownerStarted = owner.Start() == 0;
        path = new TestPath(&engine);
        decoder = new CNodeMp3Decoder(&engine);
        player = new CNodeDxPlaySound(&owner, &engine);
        // The player pulls its blocks straight from the decoder. The lambda holds a copy of the
        // pointer, not a reference to the member.
        player->SetSource([d = decoder](uint32_t n) { return d->ReadBlock(n); });
        path->AddNode(decoder);
        path->AddNode(player);
        EXPECT_EQ(engine.PostAndWait(MediaCommand::kAttachPath, path), 0);
        decoder->SetFileName(mp3);
        decoder->SetPositionOutput(&position);
        decoder->FileOpen();
        decoder->Play();
    }
    // The path is detached and waited for before it is deleted, and the engine is stopped before
    // the device owner.
    ~Player() {
        engine.PostAndWait(MediaCommand::kDetachPath, path);
        delete path;
        engine.Stop();
        owner.Stop();
    }
    // The decoder writes position from the engine's thread, so it is read through atomic_ref.
    // const_cast is needed because atomic_ref needs a non-const reference.
    int32_t Position() const { return std::atomic_ref<int32_t>(const_cast<int32_t&>(position)).load(); }

    CVelaSoundEngine engine;
    CVelaSoundDirectStreamingManager owner;
    bool ownerStarted = false;
    TestPath* path;
    CNodeMp3Decoder* decoder;
    CNodeDxPlaySound* player;
    // Aligned to 4 to meet atomic_ref's alignment requirement for int32_t.
    alignas(4) int32_t position = 0;
};

TEST(RealTime, MissingSettingsMeanTheDefaultAlsaDevice) {
    TempDir dir;
    // There is no velaaudio.ini in the fresh folder, so every field takes its default.
    tav::AudioDeviceConfig config = ReadDeviceConfig(dir.File("velaaudio.ini"));
    EXPECT_EQ(config.backend, "alsa");
    EXPECT_EQ(config.playbackDevice, "default");
    EXPECT_EQ(config.captureDevice, "default");
    EXPECT_EQ(config.captureFile, "");
    EXPECT_EQ(config.playbackFile, "");
}

TEST(RealTime, ASongPlaysIntoTheFileDeviceNamedInTheSettings) {
    TempDir dir;
    std::string mp3 = MakeSineMp3(dir, "1", "659");
    // The line endings are CRLF, and PlaybackFile is a relative name that resolves against the
    // folder InFolder switches to.
    std::ofstream(dir.File("velaaudio.ini")) << "[Device]\r\nBackend=file\r\nPlaybackFile=out.wav\r\n";
    {
        InFolder here(dir.Path());
        EXPECT_EQ(AudioSettingsFile(), tav::CurrentDirectory() + "/velaaudio.ini");
        Player song(mp3);
        ASSERT_TRUE(song.ownerStarted);
        // Waits up to about 5 s for the position output to reach -2, the value the tests treat as
        // song end.
        for (int i = 0; i < 5000 && song.Position() != -2; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(song.Position(), -2);
        // Lets the ring drain before the Player destructor stops the engine.
        std::this_thread::sleep_for(150ms);  // the ring drains
    }
    std::vector<int16_t> out = ReadWavSamples(dir.File("out.wav"));
    ASSERT_GT(out.size(), 2u * 44100);
    size_t first = 0;
    while (first < out.size() && out[first] == 0) ++first;
    ASSERT_LT(first + 2 * 44100 / 2, out.size());
    // Skips 100 ms (4410 frames, or 2*4410 interleaved samples) past the first sound, then takes
    // half a second (22050 frames) for analysis.
    std::vector<int16_t> part(out.begin() + first + 2 * 4410, out.begin() + first + 2 * 4410 + 2 * 22050);
    EXPECT_EQ(StrongestFrequency(part, {440, 587, 659, 784}), 659);
}

TEST(RealTime, ASongPlaysThroughTheAlsaNullDevice) {
    TempDir dir;
    std::string mp3 = MakeSineMp3(dir, "1", "440");
    std::ofstream(dir.File("velaaudio.ini")) << "[Device]\nBackend=alsa\nPlaybackDevice=null\nCaptureDevice=null\n";
    InFolder here(dir.Path());
    Player song(mp3);
    ASSERT_TRUE(song.ownerStarted);
    ASSERT_TRUE(song.player->HasBuffer());
    std::this_thread::sleep_for(300ms);
    // The null device discards output but still consumes it at its own pace, so after 300 ms the
    // position must be past 50.
    EXPECT_GT(song.Position(), 50);  // the device takes data at its own pace
    for (int i = 0; i < 5000 && song.Position() != -2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(song.Position(), -2);
    // unique_ptr takes ownership of the popped event.
    std::unique_ptr<MediaEvent> ended(song.engine.PopEvent());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->type, MediaEvent::kSongEnded);
}

TEST(RealTime, WithoutASoundCardTheOwnerFailsAndThePlayerStaysSilent) {
    TempDir dir;
    std::string mp3 = MakeSineMp3(dir, "1", "440");
    // There is no Backend key, and the named card does not exist, so the owner's Start fails.
    std::ofstream(dir.File("velaaudio.ini")) << "[Device]\nPlaybackDevice=no-such-card\n";
    InFolder here(dir.Path());
    Player song(mp3);
    EXPECT_FALSE(song.ownerStarted);
    EXPECT_FALSE(song.player->HasBuffer());
    std::this_thread::sleep_for(50ms);
    // The engine itself runs on: commands still complete.
    EXPECT_EQ(song.engine.PostAndWait(MediaCommand::kDecoderControl, song.decoder, CNodeMp3Decoder::kOpCloseFile), 0);
    EXPECT_TRUE(song.decoder->IsClosed());
}

}  // namespace
}  // namespace velamedia::test
