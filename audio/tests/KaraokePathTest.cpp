/*
 * Exercises CPathMixMicMp3 attached to a sound engine whose timer only moves when the test steps
 * it. It covers playlist editing and index wrap-around, swapping between two versions of a song at
 * the same position, and the eight remote-singer slots. It also covers the rules for starting the
 * microphone and recording, recorded packets that mix a captured voice with the song or a remote
 * singer, and an engine that stops ticking when no node has work. PathRig extends Rig, attaching
 * the path on construction and detaching it before deleting it; Setup issues commands, Step lets
 * audio time pass, and ReadPackets drains the recorder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>

#include "AudioRig.h"
#include "audio/PathMixMicMp3.h"
#include "tav/AudioPacket.h"

namespace velamedia::test {
namespace {

// An MP3 of a stereo sine at the song's rate, or as a singer's encoder makes it.
std::string MakeMp3(const TempDir& dir, const std::string& name, double hz, double seconds, bool voiceFormat = false) {
    // Sine's third argument is the amplitude, 8000 here. The MP3 path is returned even when lame
    // fails, leaving the failure to the EXPECT.
    std::string wav = dir.File(name + ".wav"), mp3 = dir.File(name + ".mp3");
    WriteWav(wav, Sine(hz, seconds, 8000));
    std::vector<std::string> args = {"--quiet", "-b", "128", wav, mp3};
    // The singer's format is joint stereo at 32 kbit/s, resampled to 22.05 kHz, with no bit
    // reservoir and no tag. At 32 kbit/s one second is 4000 bytes, so 500 bytes carry 125 ms.
    if (voiceFormat) args = {"--quiet", "-m", "j", "-b", "32", "--resample", "22.05", "--nores", "-t", wav, mp3};
    EXPECT_TRUE(RunTool("lame", args));
    return mp3;
}

// Builds a remote packet: an 8-byte header from WriteAudioPacketHeader with note 0 and the given
// position, then the MP3 bytes. With size 0 the copy is skipped, so mp3 may be null and the packet
// is header only.
std::vector<uint8_t> Packet(int32_t positionMs, const uint8_t* mp3, size_t size) {
    std::vector<uint8_t> packet(8 + size);
    tav::WriteAudioPacketHeader(packet.data(), {0.0f, positionMs});
    if (size > 0) std::memcpy(packet.data() + 8, mp3, size);
    return packet;
}

// The karaoke path attached to an engine and a file device on manual clocks.
struct PathRig : Rig {
    explicit PathRig(const std::string& captureFile = {}, const std::string& playbackFile = {})
        : Rig(captureFile, playbackFile) {
        karaoke = new CPathMixMicMp3(engine.get(), owner.get(), nullptr);
        engine->AttachPath(karaoke);
    }
    ~PathRig() {
        // Detaching comes first so the engine no longer holds the path when it is deleted.
        engine->DetachPath(karaoke);
        delete karaoke;
    }
    // Like Call, but the device's clock stands still: the commands run, no audio time passes.
    template <class F>
    auto Setup(F fn) -> decltype(fn()) {
        // fn runs on its own thread. Until it finishes, the manual timer is nudged one step per
        // 200 µs of wall time so the engine keeps running ticks that serve what fn posts; fn's
        // result is returned.
        auto future = std::async(std::launch::async, std::move(fn));
        while (future.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) engine->Timer().Advance(1);
        return future.get();
    }
    // Each read gets a buffer of the largest packet size, trimmed to the n bytes returned. The
    // loop ends at the first read returning zero or less, so an empty queue yields an empty
    // vector.
    std::vector<std::vector<uint8_t>> ReadPackets() {
        std::vector<std::vector<uint8_t>> packets;
        for (;;) {
            std::vector<uint8_t> packet(tav::kAudioPacketMaxSize);
            int32_t n = karaoke->ReadPacket(packet.data(), static_cast<int32_t>(packet.size()));
            if (n <= 0) return packets;
            packet.resize(n);
            packets.push_back(std::move(packet));
        }
    }
    CPathMixMicMp3* karaoke;
};

// Missing files and blank names are refused and surrounding spaces are trimmed; a null name
// returns 0 but adds nothing, as the later indices show. Indices past the end select the first
// track (2 and 7 both give a) and negative ones the last (-1 gives b).
TEST(KaraokePath, PlaylistRefusesMissingFilesAndWrapsSelection) {
    TempDir dir;
    std::string a = MakeMp3(dir, "a", 440, 1), b = MakeMp3(dir, "b", 660, 1);
    PathRig rig;
    CPathMixMicMp3& path = *rig.karaoke;
    EXPECT_EQ(path.SelectTrack(0), -1);  // empty list
    EXPECT_EQ(path.AddToPlaylist(nullptr), 0);
    EXPECT_EQ(path.AddToPlaylist(dir.File("missing.mp3").c_str()), -1);
    EXPECT_EQ(path.AddToPlaylist("   "), -1);
    EXPECT_EQ(path.AddToPlaylist(("  " + a + "  ").c_str()), 0);
    EXPECT_EQ(path.AddToPlaylist(b.c_str()), 0);
    const std::pair<int32_t, std::string> cases[] = {{-1, b}, {2, a}, {1, b}, {0, a}, {7, a}};
    for (const auto& [index, file] : cases) {
        EXPECT_EQ(path.SelectTrack(index), 0) << index;
        EXPECT_EQ(path.SongDecoder()->FileName(), file) << index;
    }
    // Removing a name not in the list fails; once a is removed index 0 is b, and after clearing no
    // index can be selected.
    EXPECT_EQ(path.RemoveFromPlaylist(dir.File("missing.mp3").c_str()), -1);
    EXPECT_EQ(path.RemoveFromPlaylist(a.c_str()), 0);
    EXPECT_EQ(path.SelectTrack(0), 0);
    EXPECT_EQ(path.SongDecoder()->FileName(), b);
    EXPECT_EQ(path.ClearPlaylist(), 0);
    EXPECT_EQ(path.SelectTrack(0), -1);
}

// With two entries, SwitchTrackKeepPosition alternates a, b, a, b, stays playing, and resumes
// within 30 ms of the old version's position. The position output then tracks the new decoder.
TEST(KaraokePath, SwitchingVersionsAlternatesAndKeepsThePosition) {
    TempDir dir;
    std::string a = MakeMp3(dir, "a", 440, 5), b = MakeMp3(dir, "b", 660, 5);
    PathRig rig;
    CPathMixMicMp3& path = *rig.karaoke;
    int32_t position = -1;
    path.AddToPlaylist(a.c_str());
    path.AddToPlaylist(b.c_str());
    // The output is wired and the first track opened and started before any audio time is spent,
    // so the 1000 ms step below starts from position 0.
    rig.Setup([&] {
        path.SetPositionOutput(&position);
        path.SelectTrack(0);
        path.SongDecoder()->FileOpen();
        return path.SongDecoder()->Play();
    });
    rig.Step(1000);
    int32_t reached = position;
    EXPECT_NEAR(reached, 1000, 150);
    for (const std::string& expect : {b, a, b}) {
        rig.Setup([&] { return path.SwitchTrackKeepPosition(); });
        EXPECT_EQ(path.SongDecoder()->FileName(), expect);
        EXPECT_EQ(path.SongDecoder()->State(), CNodeMp3Decoder::kPlaying);
        EXPECT_NEAR(path.SongDecoder()->PositionMs(), reached, 30);
        rig.Step(500);
        EXPECT_NEAR(position, reached + 500, 100) << "the position output follows the new version";
        reached = position;
    }
    // GetTimes reports length and current position in milliseconds: 5000 for the 5 s file.
    int32_t length = -1, at = -1;
    path.GetTimes(&length, &at);
    EXPECT_EQ(length, 5000);
    EXPECT_EQ(at, path.SongDecoder()->PositionMs());
    EXPECT_EQ(rig.Setup([&] { return path.Seek(4'200'000); }), 0);  // microseconds
    // 4,200,000 µs lands exactly on 4200 ms.
    EXPECT_EQ(path.SongDecoder()->PositionMs(), 4200);
}

// Eight opens give slots 0..7 in order and a ninth fails; once slot 3 is closed the next open gets
// 3 again. Close, Feed and Mute reject any index outside 0..7.
TEST(KaraokePath, RemoteSlotsOpenUpToEightAndCheckTheirIndex) {
    PathRig rig;
    CPathMixMicMp3& path = *rig.karaoke;
    for (int32_t i = 0; i < 8; ++i) {
        int32_t index = -1;
        EXPECT_EQ(rig.Call([&] { return path.OpenRemote(&index); }), 0);
        EXPECT_EQ(index, i);
    }
    int32_t index = -1;
    EXPECT_EQ(rig.Call([&] { return path.OpenRemote(&index); }), -1);
    // An 8-byte header with no MP3 after it; an open slot accepts it.
    uint8_t header[8] = {};
    for (int32_t bad : {-1, 8, INT32_MIN}) {
        EXPECT_EQ(path.CloseRemote(bad), -1) << bad;
        EXPECT_EQ(path.FeedRemote(bad, header, 8), -1) << bad;
        EXPECT_EQ(path.MuteRemote(bad, true), -1) << bad;
    }
    EXPECT_EQ(path.FeedRemote(3, header, 8), 0);
    EXPECT_EQ(path.MuteRemote(3, true), 0);
    EXPECT_EQ(rig.Call([&] { return path.CloseRemote(3); }), 0);
    EXPECT_EQ(path.CloseRemote(3), 0);  // closed already
    EXPECT_EQ(path.FeedRemote(3, header, 8), -1);
    EXPECT_EQ(path.MuteRemote(3, false), -1);
    EXPECT_EQ(rig.Call([&] { return path.OpenRemote(&index); }), 0);
    EXPECT_EQ(index, 3);
}

// A second mute leaves the saved volume alone, so unmuting still restores the maximum. Closing a
// muted slot empties its queue and restores the volume, so the next singer in the slot starts
// audible.
TEST(KaraokePath, AReopenedSlotStartsAudibleAndWithoutTheLastSingersPackets) {
    PathRig rig;
    CPathMixMicMp3& path = *rig.karaoke;
    int32_t index = -1;
    rig.Call([&] { return path.OpenRemote(&index); });
    ASSERT_EQ(index, 0);
    // The pointer is taken once and checked again after close and reopen, so the slot keeps the
    // same player object.
    CNodeDxPlaySound* player = path.RemotePlayer(0);
    ASSERT_TRUE(player->HasBuffer());
    // Two mutes in a row: the second keeps the volume the first saved.
    path.MuteRemote(0, true);
    path.MuteRemote(0, true);
    EXPECT_EQ(player->BufferVolume(), tav::kVolumeMin);
    path.MuteRemote(0, false);
    EXPECT_EQ(player->BufferVolume(), tav::kVolumeMax);
    path.MuteRemote(0, true);
    std::vector<uint8_t> junk(500, 0x55);
    for (int i = 0; i < 5; ++i) path.FeedRemote(0, junk.data(), static_cast<int32_t>(junk.size()));
    rig.Call([&] { return path.CloseRemote(0); });
    EXPECT_EQ(path.RemoteStream(0)->QueuedPackets(), 0u);
    EXPECT_EQ(player->BufferVolume(), tav::kVolumeMax);
    rig.Call([&] { return path.OpenRemote(&index); });
    EXPECT_EQ(index, 0);
    EXPECT_EQ(player->BufferVolume(), tav::kVolumeMax);
}

// Recording needs a running microphone, only one encoder may exist, and the microphone cannot
// start twice. Microphone plus recording grows the path from three nodes to six. StopMicrophone
// removes the encoder too, after which the microphone can start again. Two SetMonitor(false) calls
// still let SetMonitor(true) restore full volume.
TEST(KaraokePath, MicrophoneAndRecordingRefuseSecondStarts) {
    PathRig rig;
    CPathMixMicMp3& path = *rig.karaoke;
    EXPECT_EQ(rig.Call([&] { return path.StartRecording(-1); }), -1);  // no microphone
    EXPECT_FALSE(path.HasEncoder());
    EXPECT_EQ(rig.Call([&] { return path.StartMicrophone(); }), 0);
    EXPECT_EQ(rig.Call([&] { return path.StartMicrophone(); }), -1);
    // Source -1 records the song; a second StartRecording is refused while the first encoder
    // exists.
    EXPECT_EQ(rig.Call([&] { return path.StartRecording(-1); }), 0);
    EXPECT_EQ(rig.Call([&] { return path.StartRecording(2); }), -1);  // one encoder at a time
    rig.Step(2);
    EXPECT_EQ(path.Nodes().size(), 6u);  // decoder, song player, volume, capture, monitor, encoder

    CNodeDxPlaySound* monitor = path.MonitorPlayer();
    ASSERT_TRUE(monitor->HasBuffer());
    path.SetMonitor(false);
    path.SetMonitor(false);
    EXPECT_EQ(monitor->BufferVolume(), tav::kVolumeMin);
    path.SetMonitor(true);
    EXPECT_EQ(monitor->BufferVolume(), tav::kVolumeMax);

    EXPECT_EQ(rig.Call([&] { return path.StopMicrophone(); }), 0);
    EXPECT_FALSE(path.HasEncoder());
    EXPECT_EQ(path.Nodes().size(), 3u);
    EXPECT_EQ(rig.Call([&] { return path.StartMicrophone(); }), 0);
}

// The voice (440 Hz) is captured from a WAV file; the music (660 Hz) comes from the song or from
// a remote singer. Every packet carries the voice's note and the music's position, and holds both.
TEST(KaraokePath, RecordingMixesTheVoiceWithTheSongOrARemoteSinger) {
    TempDir dir;
    // The capture device reads this 440 Hz sine of amplitude 8000. It reads as the note 466.16 Hz
    // and a mean level of 2·8000/π ≈ 5093.
    WriteWav(dir.File("voice.wav"), Sine(440, 4, 8000));
    std::string song = MakeMp3(dir, "song", 660, 4);
    // Raw bytes in the singer's format: 4 s at 32 kbit/s, about 16000 bytes.
    std::vector<uint8_t> remote = ReadFileBytes(MakeMp3(dir, "remote", 660, 4, true));
    // Source -1 records the playlist's song. Source 0 records remote slot 0, the index a fresh
    // rig's first OpenRemote returns.
    for (int32_t source : {-1, 0}) {
        PathRig rig(dir.File("voice.wav"));
        CPathMixMicMp3& path = *rig.karaoke;
        float note = 0;
        int32_t level = 0, position = 0;
        rig.Setup([&] {
            path.SetMeterOutputs(&note, &level);
            path.SetPositionOutput(&position);
            path.StartMicrophone();
            if (source < 0) {
                path.AddToPlaylist(song.c_str());
                path.SelectTrack(0);
                path.SongDecoder()->FileOpen();
                path.SongDecoder()->Play();
            } else {
                int32_t index = -1;
                path.OpenRemote(&index);
                // The whole remote file is queued before recording starts, in 500-byte pieces
                // stamped 125 ms apart, matching 500 bytes at 4000 bytes per second.
                for (size_t at = 0, ms = 0; at < remote.size(); at += 500, ms += 125) {
                    auto packet = Packet(static_cast<int32_t>(ms), remote.data() + at, std::min<size_t>(500, remote.size() - at));
                    path.FeedRemote(index, packet.data(), static_cast<int32_t>(packet.size()));
                }
            }
            return path.StartRecording(source);
        });
        std::vector<std::vector<uint8_t>> packets;
        // Twenty 100 ms steps cover 2 s, room for 16 chunks of 125 ms; at least 14 are required.
        for (int i = 0; i < 20; ++i) {  // read as the send thread would, or chunks are dropped
            rig.Step(100);
            for (auto& packet : rig.ReadPackets()) packets.push_back(std::move(packet));
        }
        ASSERT_GE(packets.size(), 14u) << "source " << source;
        EXPECT_FLOAT_EQ(note, 466.16f);
        EXPECT_NEAR(level, 2 * 8000 / M_PI, 150);
        int32_t last = -1;
        // The first two packets are skipped: the encoder's start-up delay leaves little audio in
        // them.
        for (size_t i = 2; i < packets.size(); ++i) {
            tav::AudioPacketHeader header;
            tav::ReadAudioPacketHeader(packets[i].data(), packets[i].size(), &header);
            EXPECT_FLOAT_EQ(header.noteHz, 466.16f);
            EXPECT_GE(header.positionMs, last);
            last = header.positionMs;
            std::vector<uint8_t> mp3(packets[i].begin() + 8, packets[i].end());
            std::vector<int16_t> pcm = DecodeWithMpg123(dir, mp3, "p");
            ASSERT_FALSE(pcm.empty());
            // Power at 550 and 880 Hz measures what lies between and beside the two tones; each
            // tone must be ten times stronger.
            double between = TonePower(pcm, 550, 22050) + TonePower(pcm, 880, 22050);
            EXPECT_GT(TonePower(pcm, 440, 22050), 10 * between) << "source " << source << " packet " << i;
            EXPECT_GT(TonePower(pcm, 660, 22050), 10 * between) << "source " << source << " packet " << i;
        }
        // The last packet's position must have passed 1 s of the music.
        EXPECT_GT(last, 1000);
        rig.Call([&] { return path.StopMicrophone(); });
    }
}

// A node that wants every tick: with it in the path the engine ticks every millisecond.
struct KeepAwake : CVelaMediaNodeBase {
    int Open() override { return 0; }
    int Start() override { return 0; }
    int Stop() override { return 0; }
    int OnTimer() override { return 0; }
};

// Counts the ticks the manual timer actually runs over spans of audio time. With nothing to do,
// the engine runs at most two ticks a second. A playing song, a remote packet or a running
// microphone wakes it on the next millisecond and keeps it ticking until the work runs out.
TEST(KaraokePath, AnIdleEngineSleepsUntilSomethingGivesItWork) {
    TempDir dir;
    std::string song = MakeMp3(dir, "song", 660, 1);
    std::vector<uint8_t> remote = ReadFileBytes(MakeMp3(dir, "remote", 440, 1, true));
    PathRig rig;
    CPathMixMicMp3& path = *rig.karaoke;
    int32_t index = -1;
    rig.Setup([&] {
        path.AddToPlaylist(song.c_str());
        path.SelectTrack(0);
        path.SongDecoder()->FileOpen();  // open, not playing
        return path.OpenRemote(&index);
    });
    // Steps ms of audio time and returns how many ticks ran in it.
    auto ticksOver = [&](unsigned ms) {
        uint64_t before = rig.engine->Timer().TicksRun();
        rig.Step(ms);
        return rig.engine->Timer().TicksRun() - before;
    };
    ticksOver(50);
    EXPECT_LE(ticksOver(1000), 2u) << "nothing plays: the timer sleeps";

    // Each thing that gives a node work runs the next tick at once.
    path.SongDecoder()->Play();
    // Play is called directly, outside Setup; the very next 1 ms step runs a tick.
    EXPECT_EQ(ticksOver(1), 1u) << "a song that plays";
    // At least 90 ticks in 500 ms, on average no more than about 5.5 ms apart.
    EXPECT_GE(ticksOver(500), 90u) << "a playing song is served at each device quantum";
    rig.Step(700);  // the end of the 1 s song
    // 1 + 500 + 700 = 1201 ms have passed since Play, beyond the 1 s song, so the engine sleeps
    // again.
    EXPECT_LE(ticksOver(1000), 2u) << "the song ended";

    // The whole 1 s remote file goes in as a single packet at position 0.
    auto packet = Packet(0, remote.data(), remote.size());
    path.FeedRemote(index, packet.data(), static_cast<int32_t>(packet.size()));
    EXPECT_EQ(ticksOver(1), 1u) << "a remote singer's packet";
    EXPECT_GE(ticksOver(500), 90u);
    rig.Step(700);
    EXPECT_LE(ticksOver(1000), 2u) << "the packet played out";

    EXPECT_EQ(rig.Setup([&] { return path.StartMicrophone(); }), 0);
    // Capture needs at least 190 ticks a second, against 90 per 500 ms for playback.
    EXPECT_GE(ticksOver(1000), 190u) << "capture moves with every device quantum";
    rig.Setup([&] { return path.StopMicrophone(); });
    ticksOver(50);
    EXPECT_LE(ticksOver(1000), 2u);
}

// The same session on a sleeping engine and on one kept awake: the device's output is the same
// byte for byte. Idle spans of odd lengths let the starving players' write positions move on
// while the engine sleeps; songs and packets then start at those positions.
TEST(KaraokePath, ASleepingEngineSoundsTheSameAsOneThatTicksEveryMillisecond) {
    TempDir dir;
    std::string song = MakeMp3(dir, "song", 660, 1);
    std::vector<uint8_t> remote = ReadFileBytes(MakeMp3(dir, "remote", 440, 2, true));
    // Runs one scripted session and returns the bytes of the WAV the playback device wrote. The
    // rig lives in an inner scope, so it is destroyed before the file is read.
    auto session = [&](bool awake, uint64_t* ticks) {
        std::string out = dir.File(awake ? "awake.wav" : "asleep.wav");
        {
            PathRig rig({}, out);
            CPathMixMicMp3& path = *rig.karaoke;
            int32_t index = -1;
            rig.Setup([&] {
                path.AddToPlaylist(song.c_str());
                path.SelectTrack(0);
                return path.OpenRemote(&index);
            });
            // For the awake run a KeepAwake node is posted into the rig's path; both runs then
            // follow the same script.
            if (awake) rig.Setup([&] { return rig.engine->PostAndWait(MediaCommand::kAddNode, rig.path, reinterpret_cast<intptr_t>(new KeepAwake)); });
            const uint64_t before = rig.engine->Timer().TicksRun();
            // The same seed gives both runs the same idle spans and feed timings, so a difference
            // in output can only come from sleeping.
            uint32_t seed = 777;
            size_t at = 0;
            for (int round = 0; round < 12; ++round) {
                seed = seed * 1103515245 + 12345;
                // (seed >> 16) % 900 is 0..899, so each idle span is 1 to 900 ms.
                rig.Step(1 + (seed >> 16) % 900);  // idle
                // Rounds 0, 3, 6 and 9 reopen the song so it plays from its start for 50 to 249
                // ms, then pause it; the other eight rounds feed the remote slot.
                if (round % 3 == 0) {
                    rig.Setup([&] {
                        path.SongDecoder()->FileClose();
                        path.SongDecoder()->FileOpen();
                        return path.SongDecoder()->Play();
                    });
                    rig.Step(50 + (seed >> 8) % 200);
                    path.SongDecoder()->Pause();
                } else {
                    // Up to two 600-byte packets per round, about 150 ms each at 4000 bytes per
                    // second, with 1 to 40 ms between. Feeding stops once the 2 s file, about 8000
                    // bytes, is used up.
                    for (int i = 0; i < 2 && at < remote.size(); ++i, at += 600) {
                        auto packet = Packet(0, remote.data() + at, std::min<size_t>(600, remote.size() - at));
                        path.FeedRemote(index, packet.data(), static_cast<int32_t>(packet.size()));
                        rig.Step(1 + (seed >> (4 + i)) % 40);
                    }
                }
            }
            // A final 300 ms lets queued audio play out before the ticks are counted.
            rig.Step(300);
            *ticks = rig.engine->Timer().TicksRun() - before;
        }
        return ReadFileBytes(out);
    };
    uint64_t awakeTicks = 0, asleepTicks = 0;
    std::vector<uint8_t> awake = session(true, &awakeTicks), asleep = session(false, &asleepTicks);
    // The 44-byte WAV header plus more than 5 s of device output.
    ASSERT_GT(awake.size(), 44u + 5 * tav::kAudioBytesPerSecond);
    EXPECT_TRUE(awake == asleep) << "sizes " << awake.size() << " and " << asleep.size();
    // The sleeping run must use fewer than half the awake run's ticks.
    EXPECT_LT(asleepTicks * 2, awakeTicks) << "the engine slept";
    size_t heard = 0;
    // Counts nonzero bytes after the 44-byte header.
    for (size_t i = 44; i < awake.size(); ++i) heard += awake[i] != 0;
    EXPECT_GT(heard, tav::kAudioBytesPerSecond) << "songs and packets were heard";
}

}  // namespace
}  // namespace velamedia::test
