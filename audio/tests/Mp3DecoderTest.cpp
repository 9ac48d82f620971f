/*
 * Tests CNodeMp3Decoder on a Rig whose clock moves only when stepped. A sox-made sine is decoded
 * and played through a CNodeDxPlaySound into a WAV file and checked for its frequency, its
 * position output, the song-ended event and the paused state at the end. A tagged file is seeked
 * and its ID3v2 title read, and a file of junk opens but reports a decode error at the first read.
 * Puller pulls decoded PCM on each tick in place of a device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "AudioRig.h"
#include "audio/NodeDxPlaySound.h"
#include "audio/NodeMp3Decoder.h"

namespace velamedia::test {
namespace {

// An MP3 of a stereo sine made by sox and lame; extra lame arguments may add tags.
std::string MakeMp3(const TempDir& dir, const std::string& name, const std::vector<std::string>& soxEffects,
                    const std::vector<std::string>& lameArgs = {}) {
    std::string wav = dir.File(name + ".wav"), mp3 = dir.File(name + ".mp3");
    // -n gives sox no input file, so the effects appended after the output name generate the audio
    // at 44100 Hz, 2 channels, 16 bits.
    std::vector<std::string> sox = {"-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav};
    sox.insert(sox.end(), soxEffects.begin(), soxEffects.end());
    EXPECT_TRUE(RunTool("sox", sox)) << "sox failed";
    std::vector<std::string> lame = {"--quiet", "-b", "128"};
    lame.insert(lame.end(), lameArgs.begin(), lameArgs.end());
    lame.push_back(wav);
    lame.push_back(mp3);
    EXPECT_TRUE(RunTool("lame", lame)) << "lame failed";
    return mp3;
}

// Pulls decoded PCM in 10 ms blocks, the way a player would.
struct Puller : CVelaMediaNodeBase {
    explicit Puller(CNodeMp3Decoder* decoder) : decoder(decoder) {}
    int Open() override { return 0; }
    int Start() override { return 0; }
    int Stop() override { return 0; }
    int OnTimer() override {
        // 1764 bytes are 441 frames of 16-bit stereo, 10 ms at 44100 Hz. Length is in bytes, so
        // halving it gives samples.
        if (CVelaMediaShareData* block = decoder->ReadBlock(1764)) {
            auto* s = reinterpret_cast<const int16_t*>(block->Data());
            samples.insert(samples.end(), s, s + block->Length() / 2);
        }
        return 0;
    }
    CNodeMp3Decoder* decoder;
    std::vector<int16_t> samples;
};

TEST(Mp3Decoder, ASineFilePlaysThroughTheDeviceAtItsFrequency) {
    TempDir dir;
    std::string mp3 = MakeMp3(dir, "sine", {"synth", "3", "sine", "523"});
    // FileOpen overwrites 12345 with 0, showing the output is set on open.
    int32_t position = 12345;
    {
        Rig rig({}, dir.File("out.wav"));
        auto* decoder = new CNodeMp3Decoder(rig.engine.get());
        auto* player = new CNodeDxPlaySound(rig.owner.get(), rig.engine.get());
        player->SetSource([decoder](uint32_t n) { return decoder->ReadBlock(n); });
        rig.path->AddNode(decoder);
        rig.path->AddNode(player);
        decoder->SetFileName(mp3);
        rig.Call([&] {
            decoder->SetPositionOutput(&position);
            return decoder->FileOpen();
        });
        EXPECT_EQ(position, 0);
        EXPECT_EQ(decoder->State(), CNodeMp3Decoder::kOpen);
        // LengthSeconds reports whole seconds: 3 for the 3 s sine.
        EXPECT_EQ(decoder->LengthSeconds(), 3);
        decoder->Play();
        rig.Step(1000);
        EXPECT_NEAR(position, 1000, 150);
        EXPECT_EQ(rig.engine->PopEvent(), nullptr);
        // 1000 + 2500 ms passes the 3 s end, so the decoder posts kSongEnded, writes -2 to the
        // position output and pauses.
        rig.Step(2500);
        std::unique_ptr<MediaEvent> ended(rig.engine->PopEvent());
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->type, MediaEvent::kSongEnded);
        EXPECT_EQ(position, -2);
        EXPECT_EQ(decoder->State(), CNodeMp3Decoder::kPaused);
        rig.Call([&] { return decoder->FileClose(); });
        EXPECT_TRUE(decoder->IsClosed());
    }
    std::vector<int16_t> out = ReadWavSamples(dir.File("out.wav"));
    ASSERT_GT(out.size(), 2u * 44100 * 3);
    // One second from the middle of the song.
    std::vector<int16_t> middle(out.begin() + 2 * 44100, out.begin() + 4 * 44100);
    // Samples 2·44100 to 4·44100 are frames 44100 to 88200 of interleaved stereo, the second from
    // 1 s to 2 s.
    EXPECT_NEAR(ZeroCrossingFrequency(middle), 523, 2);
    EXPECT_EQ(StrongestFrequency(middle, {261.5, 440, 523, 587, 1046}), 523);
}

TEST(Mp3Decoder, SeekLandsWithinOneFrameOfTheTarget) {
    TempDir dir;
    // Two seconds of silence, then two of a tone: after a seek to 1.5 s the tone starts 0.5 s in.
    std::string mp3 = MakeMp3(dir, "onset", {"synth", "2", "sine", "600", "pad", "2@0"},
                              {"--tt", "Onset", "--ta", "Tester", "--add-id3v2"});
    Rig rig;
    auto* decoder = new CNodeMp3Decoder(rig.engine.get());
    auto* puller = new Puller(decoder);
    rig.path->AddNode(decoder);
    rig.path->AddNode(puller);
    decoder->SetFileName(mp3);
    rig.Call([&] { return decoder->FileOpen(); });
    // This Seek takes a frame count: 3·44100/2 = 66150 frames is 1.5 s, read back as 1500 ms.
    EXPECT_EQ(rig.Call([&] { return decoder->Seek(3 * 44100 / 2); }), 0);
    EXPECT_EQ(decoder->PositionMs(), 1500);

    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;
    rig.Call([&] { return decoder->GetTags(&v1, &v2); });
    ASSERT_NE(v2, nullptr);
    ASSERT_NE(v2->title, nullptr);
    EXPECT_STREQ(v2->title->p, "Onset");

    decoder->Play();
    rig.Step(1000);
    ASSERT_GT(puller->samples.size(), 2u * 44100 * 3 / 4);
    size_t onset = 0;
    while (onset < puller->samples.size() && std::abs(puller->samples[onset]) < 2000) ++onset;
    long frame = static_cast<long>(onset / 2);
    EXPECT_NEAR(frame, 44100 / 2, 1152) << "tone began at frame " << frame;
}

// 5000 'x' bytes open without complaint, and Play and Pause only change state when a change is
// due. The first read after Play fails with kDecodeError, position -2, a paused decoder and no
// samples.
TEST(Mp3Decoder, AnUnreadableFileIsReportedAtTheFirstRead) {
    TempDir dir;
    std::ofstream(dir.File("junk.mp3")) << std::string(5000, 'x');
    Rig rig;
    auto* decoder = new CNodeMp3Decoder(rig.engine.get());
    auto* puller = new Puller(decoder);
    rig.path->AddNode(decoder);
    rig.path->AddNode(puller);
    int32_t position = 7;
    decoder->Play();  // closed: nothing happens
    EXPECT_TRUE(decoder->IsClosed());
    decoder->SetFileName(dir.File("junk.mp3"));
    rig.Call([&] {
        decoder->SetPositionOutput(&position);
        return decoder->FileOpen();
    });
    EXPECT_EQ(decoder->State(), CNodeMp3Decoder::kOpen);
    decoder->Play();
    decoder->Pause();
    decoder->Pause();  // paused already: nothing happens
    EXPECT_EQ(decoder->State(), CNodeMp3Decoder::kPaused);
    decoder->Play();
    rig.Step(5);
    std::unique_ptr<MediaEvent> event(rig.engine->PopEvent());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, MediaEvent::kDecodeError);
    EXPECT_EQ(position, -2);
    EXPECT_EQ(decoder->State(), CNodeMp3Decoder::kPaused);
    EXPECT_TRUE(puller->samples.empty());
}

}  // namespace
}  // namespace velamedia::test
