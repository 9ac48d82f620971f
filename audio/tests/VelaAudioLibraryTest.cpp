// The engine library as the client loads it: through its one export and table, with the file
// sound device and the file mixer named in velaaudio.ini, in real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "AudioRig.h"
#include "common/Profile.h"
#include "platform/Module.h"
#include "tav/AudioFunctionTable.h"
#include "tav/AudioPacket.h"
#include "tav/VelaMusicLibs.h"

namespace velamedia::test {
namespace {

using namespace std::chrono_literals;

// The library loaded from the installation folder, run with dir as the current directory.
struct Library {
    // Records the current directory, falling back to ".", then switches into dir so the library
    // reads that folder's velaaudio.ini. It then opens the module and calls the single export to
    // get the function table.
    explicit Library(const TempDir& dir) {
        char here[4096];
        previous = getcwd(here, sizeof here) ? here : ".";
        EXPECT_EQ(chdir(dir.Path().c_str()), 0);
        EXPECT_TRUE(module.Open(VELA_AUDIO)) << module.Error();
        auto func = module.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName);
        table = static_cast<AudioFunctionTable*>(func());
    }
    // Uninitialises through the table while the module is still open, then closes the module and
    // restores the directory.
    ~Library() {
        table->AudioUninit();
        module.Close();
        EXPECT_EQ(chdir(previous.c_str()), 0);
    }
    // Lets tests call table entries as audio->Name(...).
    AudioFunctionTable* operator->() const { return table; }

    std::string previous;
    tav::Module module;
    AudioFunctionTable* table = nullptr;
};

// Selects the file backend with the given capture and playback files (either may be empty) and the
// file mixer in dir. extra is appended after the Device section.
void WriteSettings(const TempDir& dir, const std::string& extra, const std::string& capture = {},
                   const std::string& playback = {}) {
    std::ofstream(dir.File("velaaudio.ini")) << "[Device]\nBackend=file\nCaptureFile=" << capture
                                              << "\nPlaybackFile=" << playback << "\nMixer=file\nMixerFile="
                                              << dir.File("mixer.ini") << "\n"
                                              << extra;
}

// Reads a value the library writes from its own threads. Relaxed ordering is enough because only
// that value itself is compared.
template <class T>
T Load(T* value) {
    return std::atomic_ref<T>(*value).load(std::memory_order_relaxed);
}

// Before AudioInit, the export keeps returning the same table, and AudioUninit succeeds. Commands
// that need the engine return -1. Reads return 0 and leave their outputs untouched, and the volume
// getters return defaults.
TEST(VelaAudio, WithoutInitCallsRefuseOrReturnStoredValues) {
    TempDir dir;
    Library audio(dir);
    auto func = audio.module.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName);
    EXPECT_EQ(func(), audio.table);
    EXPECT_EQ(audio->AudioUninit(), 0);
    ::MediaEvent event{-1};
    EXPECT_EQ(audio->AudioPopEvent(&event), 0);
    uint8_t buffer[64] = {};
    int32_t index = -1, length = -7, position = -7;
    EXPECT_EQ(audio->RecordStart(-1), -1);
    EXPECT_EQ(audio->RecordStop(), -1);
    EXPECT_EQ(audio->RecordReadPacket(buffer, sizeof buffer), 0);
    EXPECT_EQ(audio->MusicOpen(), -1);
    EXPECT_EQ(audio->MusicNext(), -1);
    EXPECT_EQ(audio->MusicSelectTrack(0), -1);
    EXPECT_EQ(audio->PlaylistAdd("x.mp3"), -1);
    EXPECT_EQ(audio->MicStart(), -1);
    EXPECT_EQ(audio->RemoteOpen(&index), -1);
    EXPECT_EQ(audio->RemoteFeed(0, buffer, 8), -1);
    EXPECT_EQ(audio->RemoteClose(0), -1);
    EXPECT_EQ(audio->RemoteMute(0, true), -1);
    EXPECT_EQ(audio->MusicGetTime(&length, &position), 0);
    EXPECT_EQ(length, -7);
    EXPECT_EQ(position, -7);
    EXPECT_EQ(audio->MusicGetVolume(), 50);
    EXPECT_EQ(audio->GetSoundSetting(), 100);
    EXPECT_EQ(audio->GetVoiceSetting(), 0);
}

TEST(VelaAudio, SettingsAreReadAtInitAndSavedBack) {
    struct Case {
        std::string ini;
        int32_t music, sound, voice;
        bool monitor;
    };
    // A missing playback key means monitoring is on. "TRUE" is read as true, but "yes" is read as
    // false.
    const Case cases[] = {
        {"", 50, 100, 0, true},
        {"[Volume]\nmusic=70\nsound=3\nvoice=12\n[Microphone]\nplayback=TRUE\nrunkey=abc\n", 70, 3, 12, true},
        {"[Microphone]\nplayback=yes\n", 50, 100, 0, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        WriteSettings(dir, c.ini);
        Library audio(dir);
        ASSERT_EQ(audio->AudioInit(nullptr), 0);
        EXPECT_EQ(audio->MusicGetVolume(), c.music) << c.ini;
        EXPECT_EQ(audio->GetSoundSetting(), c.sound) << c.ini;
        EXPECT_EQ(audio->GetVoiceSetting(), c.voice) << c.ini;
        // Starts with the opposite value, so the check proves MicGetMonitor wrote the output.
        bool monitor = !c.monitor;
        audio->MicGetMonitor(&monitor);
        EXPECT_EQ(monitor, c.monitor) << c.ini;
    }
    TempDir dir;
    // After the settings are saved, runkey survives as written, but mode is written back as 1.
    WriteSettings(dir, "[Microphone]\nrunkey=abc\nmode=5\n");
    std::string file = dir.File("velaaudio.ini");
    Library audio(dir);
    ASSERT_EQ(audio->AudioInit(nullptr), 0);
    audio->MusicSetVolume(57);
    // 57 percent becomes -4301 hundredths of a decibel, which reads back as 56. The ini keeps the
    // 57 that was asked for.
    EXPECT_EQ(audio->MusicGetVolume(), 56);  // the player keeps hundredths of a decibel
    EXPECT_EQ(tav::ProfileGetInt("Volume", "music", -1, file), 57);
    EXPECT_EQ(tav::ProfileGetString("Microphone", "runkey", "", file), "abc");
    EXPECT_EQ(tav::ProfileGetInt("Microphone", "mode", -1, file), 1);
    audio->SetSoundSetting(7);
    audio->SetVoiceSetting(9);
    EXPECT_EQ(tav::ProfileGetInt("Volume", "sound", -1, file), 7);
    // voice is checked as the string "9", and playback is written in lower case as "false".
    EXPECT_EQ(tav::ProfileGetString("Volume", "voice", "", file), "9");
    audio->MicSetMonitor(false);
    EXPECT_EQ(tav::ProfileGetString("Microphone", "playback", "", file), "false");
    EXPECT_EQ(audio->AudioUninit(), 0);
    // MusicGetVolume reads the stored value, so it still works after AudioUninit.
    EXPECT_EQ(audio->MusicGetVolume(), 56);  // stored values outlive the engine
}

TEST(VelaAudio, SystemVolumesGoThroughTheMixerWhileInitialised) {
    TempDir dir;
    std::string mixer = dir.File("mixer.ini");
    // These are the same two cards as in the system volume test, so reads come from card 0 and the
    // mute state from card 1.
    std::ofstream(mixer) << "[Mixer]\nDevices=2\n"
                            "[Device0]\nMaster=32768\nMasterMin=0\nMasterMax=65535\nMasterMute=0\n"
                            "Capture=30\nCaptureMin=0\nCaptureMax=100\n"
                            "[Device1]\nMaster=10\nMasterMin=0\nMasterMax=20\nMasterMute=1\n";
    WriteSettings(dir, "");
    Library audio(dir);
    ASSERT_EQ(audio->AudioInit(nullptr), 0);
    EXPECT_EQ(audio->MasterGetVolume(), 50);
    EXPECT_EQ(audio->MicGetVolume(), 30);
    EXPECT_TRUE(audio->MasterGetMute());  // the last card decides
    audio->MasterSetVolume(50);
    EXPECT_EQ(tav::ProfileGetInt("Device0", "Master", -1, mixer), 32767);
    EXPECT_EQ(tav::ProfileGetInt("Device1", "Master", -1, mixer), 10);
    audio->MicSetVolume(80);
    EXPECT_EQ(tav::ProfileGetInt("Device0", "Capture", -1, mixer), 80);
    audio->MasterSetMute(false);
    EXPECT_EQ(tav::ProfileGetInt("Device0", "MasterMute", -1, mixer), 0);
    EXPECT_EQ(tav::ProfileGetInt("Device1", "MasterMute", -1, mixer), 0);
    // Saving the settings applies the stored mute again.
    tav::ProfileWriteString("Device1", "MasterMute", "1", mixer);
    audio->SetSoundSetting(1);
    EXPECT_EQ(tav::ProfileGetInt("Device1", "MasterMute", -1, mixer), 0);

    ASSERT_EQ(audio->AudioUninit(), 0);
    // Without the engine, the mixer file keeps 32767 while the getter already returns 10.
    audio->MasterSetVolume(10);  // without the engine only the stored value changes
    EXPECT_EQ(audio->MasterGetVolume(), 10);
    EXPECT_EQ(tav::ProfileGetInt("Device0", "Master", -1, mixer), 32767);
}

// A 440 Hz voice from a WAV file over a 660 Hz song gives packets whose note is the one above
// 441 Hz and whose MP3 holds both tones; fed into a remote slot of a second engine they are
// heard in its output file.
TEST(VelaAudio, PacketsOfVoiceAndSongPlayBackThroughARemoteSlot) {
    TempDir dir;
    WriteWav(dir.File("voice.wav"), Sine(440, 6, 8000));
    WriteWav(dir.File("song.wav"), Sine(660, 6, 8000));
    ASSERT_TRUE(RunTool("lame", {"--quiet", "-b", "128", dir.File("song.wav"), dir.File("song.mp3")}));
    Library audio(dir);

    // The settings are read at AudioInit, not at load. The same loaded module is re-initialised
    // later with different settings.
    WriteSettings(dir, "", dir.File("voice.wav"));
    ASSERT_EQ(audio->AudioInit(nullptr), 0);
    float note = 0;
    int32_t level = 0, position = 0;
    audio->RecordSetMeterOutputs(&note, &level);
    audio->MusicSetPositionOutput(&position);
    // A relative name, resolved against the folder Library switched to.
    ASSERT_EQ(audio->PlaylistAdd("song.mp3"), 0);
    ASSERT_EQ(audio->MusicSelectTrack(0), 0);
    ASSERT_EQ(audio->MusicOpen(), 0);
    ASSERT_EQ(audio->MusicPlay(), 0);
    ASSERT_EQ(audio->MicStart(), 0);
    ASSERT_EQ(audio->RecordStart(-1), 0);
    std::vector<std::vector<uint8_t>> packets;
    // Polls up to 400 times with 20 ms naps, about 8 s in all, for 16 packets.
    for (int i = 0; i < 400 && packets.size() < 16; ++i) {
        std::vector<uint8_t> packet(tav::kAudioPacketMaxSize);
        int32_t n = audio->RecordReadPacket(packet.data(), static_cast<int32_t>(packet.size()));
        if (n > 0) {
            packet.resize(n);
            packets.push_back(std::move(packet));
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_EQ(packets.size(), 16u);
    EXPECT_FLOAT_EQ(Load(&note), 466.16f);
    // 2*8000/π, about 5093, is the average magnitude of a sine that peaks at 8000.
    EXPECT_NEAR(Load(&level), 2 * 8000 / M_PI, 150);
    EXPECT_GT(Load(&position), 1500);
    EXPECT_EQ(audio->RecordStop(), 0);
    EXPECT_EQ(audio->MicStop(), 0);
    int32_t last = -1;
    // Checks every packet after the first. Positions must not go backwards, and the bytes after
    // the first 8 must decode with mpg123.
    for (size_t i = 1; i < packets.size(); ++i) {
        tav::AudioPacketHeader header;
        ASSERT_TRUE(tav::ReadAudioPacketHeader(packets[i].data(), packets[i].size(), &header));
        EXPECT_FLOAT_EQ(header.noteHz, 466.16f);
        EXPECT_GE(header.positionMs, last);
        last = header.positionMs;
        std::vector<int16_t> pcm = DecodeWithMpg123(dir, {packets[i].begin() + 8, packets[i].end()}, "packet");
        ASSERT_FALSE(pcm.empty()) << "packet " << i;
        // The power at 550 Hz and 880 Hz, between and above the two tones, is the reference. Each
        // real tone must be more than ten times stronger.
        double between = TonePower(pcm, 550, 22050) + TonePower(pcm, 880, 22050);
        EXPECT_GT(TonePower(pcm, 440, 22050), 10 * between) << "packet " << i;
        EXPECT_GT(TonePower(pcm, 660, 22050), 10 * between) << "packet " << i;
    }
    ASSERT_EQ(audio->AudioUninit(), 0);

    // A second engine in the same process, now with an output file and no input.
    WriteSettings(dir, "", "", dir.File("out.wav"));
    ASSERT_EQ(audio->AudioInit(nullptr), 0);
    int32_t remotePosition = -1;
    audio->MusicSetPositionOutput(&remotePosition);
    int32_t slot = -1;
    ASSERT_EQ(audio->RemoteOpen(&slot), 0);
    // The first slot opened is 0.
    EXPECT_EQ(slot, 0);
    for (const auto& packet : packets)
        ASSERT_EQ(audio->RemoteFeed(slot, packet.data(), static_cast<int32_t>(packet.size())), 0);
    // About two seconds of packets; the last one's position arrives once all were decoded.
    for (int i = 0; i < 600 && Load(&remotePosition) != last; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Load(&remotePosition), last);  // the remote singer's position replaces the song's
    // Gives the decoded remote audio time to reach out.wav before the slot and the engine close.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(audio->RemoteClose(slot), 0);
    ASSERT_EQ(audio->AudioUninit(), 0);
    std::vector<int16_t> out = ReadWavSamples(dir.File("out.wav"));
    ASSERT_GT(out.size(), 2u * 44100);
    double between = TonePower(out, 550) + TonePower(out, 880);
    EXPECT_GT(TonePower(out, 440), 10 * between);
    EXPECT_GT(TonePower(out, 660), 10 * between);
}

TEST(VelaAudio, TheEndOfTheSongIsPoppedAsACopiedEvent) {
    TempDir dir;
    WriteWav(dir.File("short.wav"), Sine(523, 0.5, 8000));
    // lame writes an ID3v2 title, which MusicGetTags must hand back as "Short".
    ASSERT_TRUE(RunTool("lame", {"--quiet", "-b", "128", "--tt", "Short", "--add-id3v2", dir.File("short.wav"),
                                 dir.File("short.mp3")}));
    WriteSettings(dir, "");
    Library audio(dir);
    ASSERT_EQ(audio->AudioInit(nullptr), 0);
    int32_t position = 0;
    audio->MusicSetPositionOutput(&position);
    ASSERT_EQ(audio->PlaylistAdd(dir.File("short.mp3").c_str()), 0);
    ASSERT_EQ(audio->MusicSelectTrack(0), 0);
    ASSERT_EQ(audio->MusicOpen(), 0);
    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;
    EXPECT_EQ(audio->MusicGetTags(&v1, &v2), 0);
    ASSERT_NE(v2, nullptr);
    ASSERT_NE(v2->title, nullptr);
    EXPECT_STREQ(v2->title->p, "Short");
    ASSERT_EQ(audio->MusicPlay(), 0);
    ::MediaEvent event{-1};
    int popped = 0;
    for (int i = 0; i < 300 && popped == 0; ++i) {
        popped = audio->AudioPopEvent(&event);
        if (popped == 0) std::this_thread::sleep_for(10ms);
    }
    // The event is copied into the caller's struct. It is popped once, and the next pop finds
    // nothing.
    ASSERT_EQ(popped, 1);
    EXPECT_EQ(event.type, kMediaEventSongEnded);
    EXPECT_EQ(Load(&position), -2);
    EXPECT_EQ(audio->AudioPopEvent(&event), 0);
    EXPECT_EQ(audio->MusicClose(), 0);
}

// The ALSA backend on its null devices: silence in, output discarded, the same table.
TEST(VelaAudio, TheAlsaBackendServesTheTableToo) {
    TempDir dir;
    WriteWav(dir.File("song.wav"), Sine(660, 3, 8000));
    ASSERT_TRUE(RunTool("lame", {"--quiet", "-b", "128", dir.File("song.wav"), dir.File("song.mp3")}));
    // The null devices give silent input and swallow the output, so the note and level stay at 0
    // while the song still advances.
    std::ofstream(dir.File("velaaudio.ini")) << "[Device]\nBackend=alsa\nPlaybackDevice=null\nCaptureDevice=null\n";
    Library audio(dir);
    ASSERT_EQ(audio->AudioInit(nullptr), 0);
    float note = -1;
    int32_t level = -1, position = -1;
    audio->RecordSetMeterOutputs(&note, &level);
    audio->MusicSetPositionOutput(&position);
    ASSERT_EQ(audio->PlaylistAdd(dir.File("song.mp3").c_str()), 0);
    ASSERT_EQ(audio->MusicSelectTrack(0), 0);
    ASSERT_EQ(audio->MusicOpen(), 0);
    ASSERT_EQ(audio->MusicPlay(), 0);
    ASSERT_EQ(audio->MicStart(), 0);
    ASSERT_EQ(audio->RecordStart(-1), 0);
    int32_t slot = -1;
    ASSERT_EQ(audio->RemoteOpen(&slot), 0);
    std::vector<uint8_t> packet(tav::kAudioPacketMaxSize);
    int32_t got = 0;
    for (int i = 0; i < 300 && got == 0; ++i) {
        got = audio->RecordReadPacket(packet.data(), static_cast<int32_t>(packet.size()));
        if (got == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(got, 8);
    EXPECT_EQ(audio->RemoteFeed(slot, packet.data(), got), 0);
    EXPECT_EQ(Load(&note), 0.0f);  // the null device's input is silence
    EXPECT_EQ(Load(&level), 0);
    EXPECT_GT(Load(&position), 0);
    int32_t length = 0, at = 0;
    EXPECT_EQ(audio->MusicGetTime(&length, &at), 0);
    // The 3 s song reports a length of 3000 ms.
    EXPECT_EQ(length, 3000);
    EXPECT_EQ(audio->MicStop(), 0);
    EXPECT_EQ(audio->RemoteClose(slot), 0);
    EXPECT_EQ(audio->AudioUninit(), 0);
}

// Packet reads racing RecordStop and remote feeds racing AudioUninit must find either the
// objects alive or none at all.
TEST(VelaAudio, CallsRacingTeardownAreGuarded) {
    TempDir dir;
    WriteWav(dir.File("voice.wav"), Sine(440, 3, 8000));
    WriteSettings(dir, "", dir.File("voice.wav"));
    Library audio(dir);
    ASSERT_EQ(audio->AudioInit(nullptr), 0);
    ASSERT_EQ(audio->MicStart(), 0);
    int32_t slot = -1;
    ASSERT_EQ(audio->RemoteOpen(&slot), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, feeds{0};
    // Reads packets without pause while RecordStart and RecordStop cycle on the main thread.
    std::thread reader([&] {
        std::vector<uint8_t> buffer(tav::kAudioPacketMaxSize);
        while (!stop) {
            audio->RecordReadPacket(buffer.data(), static_cast<int32_t>(buffer.size()));
            ++reads;
        }
    });
    std::thread feeder([&] {
        // Feeds a header of 8 zero bytes into the open slot, racing the AudioUninit below.
        uint8_t header[8] = {};
        while (!stop) {
            audio->RemoteFeed(slot, header, sizeof header);
            ++feeds;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 5; ++i) {
        // Alternates the RecordStart argument between the open slot and -1 over five rounds of 150
        // ms each.
        EXPECT_EQ(audio->RecordStart(i % 2 ? -1 : slot), 0);
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(audio->RecordStop(), 0);
    }
    EXPECT_EQ(audio->RecordStart(-1), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(audio->AudioUninit(), 0);
    // After AudioUninit, feeding the slot that was open is refused.
    EXPECT_EQ(audio->RemoteFeed(slot, "12345678", 8), -1);
    // Both threads are joined before the Library destructor closes the module, so no thread calls
    // into the table after the module is closed.
    stop = true;
    reader.join();
    feeder.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(feeds.load(), 0);
}

}  // namespace
}  // namespace velamedia::test
