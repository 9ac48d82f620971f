// VelaAudio.so: the audio engine's one export and its table of 44 functions. Every function is
// a thin front over the engine objects that AudioInit makes and AudioUninit deletes; calls
// that race with AudioUninit wait for it and then find no engine.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "audio/AudioSettings.h"
#include "audio/PathMixMicMp3.h"
#include "audio/VelaSoundDirectStreamingManager.h"
#include "audio/VelaSoundEngine.h"
#include "common/Profile.h"
#include "tav/AudioFunctionTable.h"
#include "tav/VelaMusicLibs.h"

namespace velamedia {
namespace {

using tav::MixerLine;

// Engine objects and stored settings live in one global. Lock order is life (shared or exclusive)
// before values, and nothing takes life while holding values. Calls that touch only settings
// fields take values alone.
struct AudioLibrary {
    ~AudioLibrary();

    // Exclusive while the engine objects are made or deleted, shared while a call uses them.
    std::shared_mutex life;
    void* ownerWindow = nullptr;
    // AudioInit makes these three in the order engine, sound, path. Uninit deletes them in reverse
    // order because the path is built over both the engine and the sound manager.
    std::unique_ptr<CVelaSoundDirectStreamingManager> sound;
    std::unique_ptr<CPathMixMicMp3> path;
    std::unique_ptr<CVelaSoundEngine> engine;

    // The stored settings; they outlive AudioUninit.
    std::mutex values;
    // The settings file is empty until AudioInit or MicGetMonitor fills it in. Setters test for
    // emptiness so that nothing is written before a file is known.
    std::string settingsFile;
    // These defaults match the fallbacks LoadSettings passes to the profile reads.
    int32_t musicVolume = 50;
    int32_t soundSetting = 100;
    int32_t voiceSetting = 0;
    bool masterMute = false;
    // masterVolume and micLevel are filled only from the system mixer and are never written to the
    // profile.
    int32_t masterVolume = 0;
    int32_t micLevel = 0;
    bool monitor = true;
    int32_t micMode = 1;
    std::string runKey = "77";
};

// Its destructor runs Uninit at unload, so engine objects left alive are still taken down.
AudioLibrary g_audio;
AudioFunctionTable g_table;

// Reads path, so the caller must hold life. Without a path it returns null, which lets the
// settings calls work before AudioInit.
CNodeSysVolumeControl* SysVolume() { return g_audio.path ? g_audio.path->SysVolume() : nullptr; }

// Takes a copy and lowercases it, so "TRUE" and "True" count as true. Empty text, or text with
// spaces such as " true", is false.
bool IsTrue(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true";
}

// Under the values lock.
void WritePlayback() {
    // Writes only the playback key, so toggling the monitor does not rewrite every setting.
    tav::ProfileWriteString("Microphone", "playback", g_audio.monitor ? "true" : "false", g_audio.settingsFile);
}

// Under the values lock.
void SaveSettings() {
    const std::string& file = g_audio.settingsFile;
    tav::ProfileWriteString("Volume", "music", std::to_string(g_audio.musicVolume), file);
    tav::ProfileWriteString("Volume", "sound", std::to_string(g_audio.soundSetting), file);
    tav::ProfileWriteString("Volume", "voice", std::to_string(g_audio.voiceSetting), file);
    // Master mute is pushed to the system mixer rather than to the profile.
    if (auto* sysVolume = SysVolume()) sysVolume->SetSystemMute(g_audio.masterMute);
    tav::ProfileWriteString("Microphone", "mode", std::to_string(g_audio.micMode), file);
    tav::ProfileWriteString("Microphone", "runkey", g_audio.runKey, file);
    WritePlayback();
}

// Under the values lock.
void LoadSettings() {
    const std::string& file = g_audio.settingsFile;
    CNodeSysVolumeControl* sysVolume = SysVolume();
    // Mixer values are refreshed only when a path exists; otherwise the last stored values stay.
    if (sysVolume) sysVolume->GetSystemVolume(MixerLine::Speakers, &g_audio.masterVolume);
    g_audio.musicVolume = tav::ProfileGetInt("Volume", "music", 50, file);
    g_audio.soundSetting = tav::ProfileGetInt("Volume", "sound", 100, file);
    // Reading with strtol base 10 turns "12abc" into 12 and non-numeric text into 0.
    g_audio.voiceSetting =
        static_cast<int32_t>(std::strtol(tav::ProfileGetString("Volume", "voice", "0", file).c_str(), nullptr, 10));
    if (sysVolume) {
        sysVolume->GetSystemMute(&g_audio.masterMute);
        sysVolume->GetSystemVolume(MixerLine::Microphone, &g_audio.micLevel);
    }
    g_audio.micMode = tav::ProfileGetInt("Microphone", "mode", 999, file);
    g_audio.micMode = 1;
    g_audio.runKey = tav::ProfileGetString("Microphone", "runkey", "77", file);
    // A missing playback key reads as "true", so the monitor is on by default.
    g_audio.monitor = IsTrue(tav::ProfileGetString("Microphone", "playback", "true", file));
}

int32_t Uninit() {
    // The exclusive lock waits for every call holding the shared lock, so nothing is using the
    // objects when they are deleted. Later calls then see no engine.
    std::unique_lock lock(g_audio.life);
    // With no engine this returns 0, so repeated Uninit calls, including the one from the
    // destructor, do nothing.
    if (!g_audio.engine) return 0;
    // The detach runs on the timer thread and is waited for, so the path is no longer ticked when
    // it is deleted.
    if (g_audio.path) g_audio.engine->PostAndWait(MediaCommand::kDetachPath, g_audio.path.get());
    // A path the detach did not reach is stopped by the engine before it goes.
    int32_t result = g_audio.engine->Stop();
    g_audio.path.reset();
    g_audio.sound.reset();
    g_audio.engine.reset();
    return result;
}

AudioLibrary::~AudioLibrary() { Uninit(); }

// ---- table functions ----

int32_t AudioInit(void* owner) {
    // Each object is made only when missing, so a repeated AudioInit reuses what exists. The owner
    // window is stored each time, but an existing sound manager or path keeps the owner it was
    // made with.
    std::unique_lock lock(g_audio.life);
    g_audio.ownerWindow = owner;
    if (!g_audio.engine) {
        auto engine = std::make_unique<CVelaSoundEngine>();
        engine->Open();
        if (engine->Start() != 0) {
            // No tick would ever run the attach command: stay without an engine.
            AudioLog("the engine timer cannot be started");
            // On this failure the engine object is dropped, and no sound manager or path is made.
            return -1;
        }
        g_audio.engine = std::move(engine);
    }
    if (!g_audio.sound) {
        g_audio.sound = std::make_unique<CVelaSoundDirectStreamingManager>(owner);
        g_audio.sound->SetEngine(g_audio.engine.get());
        g_audio.sound->Open();
        g_audio.sound->Start();  // without a device the engine runs silent
    }
    if (!g_audio.path) {
        g_audio.path = std::make_unique<CPathMixMicMp3>(g_audio.engine.get(), g_audio.sound.get(), owner);
        // Waiting here means the path is attached on the timer thread before AudioInit goes on to
        // load settings.
        g_audio.engine->PostAndWait(MediaCommand::kAttachPath, g_audio.path.get());
    }
    // The values lock is taken while life is still held exclusively, keeping the lock order. The
    // settings file is looked up again on each AudioInit, and the loaded music volume is then
    // applied to the song player.
    std::lock_guard values(g_audio.values);
    g_audio.settingsFile = AudioSettingsFile();
    LoadSettings();
    if (auto* player = g_audio.path->SongPlayer()) player->SetVolume(g_audio.musicVolume);
    return 0;
}

int32_t AudioUninit() { return Uninit(); }

// Copies the type and returns 1 when an event was waiting. It returns 0 with no engine, with a
// null event, or when the queue is empty.
int32_t AudioPopEvent(::MediaEvent* event) {
    std::shared_lock lock(g_audio.life);
    if (!g_audio.engine || event == nullptr) return 0;
    // The popped record belongs to the caller and is freed on return.
    std::unique_ptr<velamedia::MediaEvent> popped(g_audio.engine->PopEvent());
    if (!popped) return 0;
    event->type = popped->type;
    return 1;
}

// Runs fn(path) under the shared lock; -1 without a path.
template <class F>
int32_t WithPath(F fn) {
    // The shared lock spans fn, so Uninit cannot delete the path partway through the call.
    std::shared_lock lock(g_audio.life);
    if (!g_audio.path) return -1;
    return fn(*g_audio.path);
}

// Also returns -1 when the path has no song decoder.
template <class F>
int32_t WithDecoder(F fn) {
    return WithPath([&](CPathMixMicMp3& path) {
        CNodeMp3Decoder* decoder = path.SongDecoder();
        return decoder != nullptr ? fn(*decoder) : -1;
    });
}

int32_t RecordStart(int32_t source) { return WithPath([&](CPathMixMicMp3& p) { return p.StartRecording(source); }); }
int32_t RecordStop() { return WithPath([](CPathMixMicMp3& p) { return p.StopRecording(); }); }
int32_t RecordReadPacket(void* buffer, int32_t capacity) {
    int32_t bytes = WithPath([&](CPathMixMicMp3& p) { return p.ReadPacket(buffer, capacity); });
    // A negative result, from a missing path or from ReadPacket, is reported as 0 bytes read.
    return bytes < 0 ? 0 : bytes;
}
// The output pointers are handed to the path. With no path the call does nothing, and the void
// return gives the caller no sign of it.
void RecordSetMeterOutputs(float* note, int32_t* level) {
    WithPath([&](CPathMixMicMp3& p) {
        p.SetMeterOutputs(note, level);
        return 0;
    });
}

int32_t MusicOpen() { return WithDecoder([](CNodeMp3Decoder& d) { return d.FileOpen(); }); }
int32_t MusicClose() { return WithDecoder([](CNodeMp3Decoder& d) { return d.FileClose(); }); }
int32_t MusicPlay() { return WithDecoder([](CNodeMp3Decoder& d) { return d.Play(); }); }
int32_t MusicPause() { return WithDecoder([](CNodeMp3Decoder& d) { return d.Pause(); }); }
int32_t MusicNext() { return WithPath([](CPathMixMicMp3& p) { return p.NextTrack(); }); }
int32_t MusicPrevious() { return WithPath([](CPathMixMicMp3& p) { return p.PreviousTrack(); }); }
int32_t MusicSwitchTrackKeepPosition() { return WithPath([](CPathMixMicMp3& p) { return p.SwitchTrackKeepPosition(); }); }
int32_t MusicSelectTrack(int32_t index) { return WithPath([&](CPathMixMicMp3& p) { return p.SelectTrack(index); }); }
int32_t PlaylistAdd(const char* name) { return WithPath([&](CPathMixMicMp3& p) { return p.AddToPlaylist(name); }); }
int32_t PlaylistRemove(const char* name) {
    return WithPath([&](CPathMixMicMp3& p) { return p.RemoveFromPlaylist(name); });
}
int32_t PlaylistClear() { return WithPath([](CPathMixMicMp3& p) { return p.ClearPlaylist(); }); }

int32_t MusicGetTags(mpg123_id3v1** v1, mpg123_id3v2** v2) {
    WithDecoder([&](CNodeMp3Decoder& d) { return d.GetTags(v1, v2); });
    return 0;
}
int32_t MusicGetTime(int32_t* lengthMs, int32_t* positionMs) {
    WithPath([&](CPathMixMicMp3& p) { return p.GetTimes(lengthMs, positionMs); });
    return 0;
}
int32_t MusicSeek(uint32_t timeUs) {
    WithPath([&](CPathMixMicMp3& p) { return p.Seek(timeUs); });
    return 0;
}
int32_t MusicSetPositionOutput(int32_t* positionMs) {
    WithPath([&](CPathMixMicMp3& p) {
        p.SetPositionOutput(positionMs);
        return 0;
    });
    return 0;
}

// The caller must hold life and must not hold values, because this takes values itself. The path
// is switched first, then the flag is stored and the playback key is written.
void ApplyMonitor(CPathMixMicMp3& path, bool on) {
    path.SetMonitor(on);
    std::lock_guard values(g_audio.values);
    g_audio.monitor = on;
    WritePlayback();
}

int32_t MicStart() {
    return WithPath([](CPathMixMicMp3& p) {
        int32_t result = p.StartMicrophone();
        bool on;
        {
            std::lock_guard values(g_audio.values);
            on = g_audio.monitor;
        }
        ApplyMonitor(p, on);
        return result;
    });
}
int32_t MicStop() { return WithPath([](CPathMixMicMp3& p) { return p.StopMicrophone(); }); }
int32_t MicUnmute() {
    return WithPath([](CPathMixMicMp3& p) {
        p.SetMicrophonePass(true);
        return 0;
    });
}
int32_t MicMute() {
    return WithPath([](CPathMixMicMp3& p) {
        p.SetMicrophonePass(false);
        return 0;
    });
}
// Without a path only the flag is stored, and the profile is written only if a settings file is
// known. If none is known, the next AudioInit's LoadSettings replaces the flag with the profile
// value.
void MicSetMonitor(bool on) {
    std::shared_lock lock(g_audio.life);
    if (g_audio.path) {
        ApplyMonitor(*g_audio.path, on);
        return;
    }
    std::lock_guard values(g_audio.values);
    g_audio.monitor = on;
    if (!g_audio.settingsFile.empty()) WritePlayback();
}
void MicGetMonitor(bool* on) {
    // Always rereads the profile rather than trusting the in-memory flag. It fills the
    // settings-file name if empty, so it works before AudioInit, and it needs no life lock because
    // it touches only values fields. A null out pointer is allowed.
    std::lock_guard values(g_audio.values);
    if (g_audio.settingsFile.empty()) g_audio.settingsFile = AudioSettingsFile();
    g_audio.monitor = IsTrue(tav::ProfileGetString("Microphone", "playback", "true", g_audio.settingsFile));
    if (on) *on = g_audio.monitor;
}

int32_t RemoteOpen(int32_t* index) { return WithPath([&](CPathMixMicMp3& p) { return p.OpenRemote(index); }); }
int32_t RemoteClose(int32_t index) { return WithPath([&](CPathMixMicMp3& p) { return p.CloseRemote(index); }); }
int32_t RemoteFeed(int32_t index, const void* data, int32_t size) {
    return WithPath([&](CPathMixMicMp3& p) { return p.FeedRemote(index, data, size); });
}
int32_t RemoteMute(int32_t index, bool mute) {
    return WithPath([&](CPathMixMicMp3& p) { return p.MuteRemote(index, mute); });
}

// Refreshed from the system mixer when a path exists; otherwise the last value set is returned.
bool MasterGetMute() {
    std::shared_lock lock(g_audio.life);
    std::lock_guard values(g_audio.values);
    if (auto* sysVolume = SysVolume()) sysVolume->GetSystemMute(&g_audio.masterMute);
    return g_audio.masterMute;
}
void MasterSetMute(bool mute) {
    std::shared_lock lock(g_audio.life);
    std::lock_guard values(g_audio.values);
    g_audio.masterMute = mute;
    if (auto* sysVolume = SysVolume()) sysVolume->SetSystemMute(mute);
}

// Without a path the stored value is returned. With a path but no song player it returns 0 and
// keeps the stored value. Otherwise the stored value is refreshed from the player.
int32_t MusicGetVolume() {
    std::shared_lock lock(g_audio.life);
    std::lock_guard values(g_audio.values);
    if (!g_audio.path) return g_audio.musicVolume;
    CNodeDxPlaySound* player = g_audio.path->SongPlayer();
    if (player == nullptr) return 0;
    g_audio.musicVolume = player->GetVolume();
    return g_audio.musicVolume;
}
// The value is stored unchanged and applied to the player if there is one. SaveSettings then
// rewrites the whole profile, but only once the settings file is known.
void MusicSetVolume(int32_t percent) {
    std::shared_lock lock(g_audio.life);
    std::lock_guard values(g_audio.values);
    g_audio.musicVolume = percent;
    if (g_audio.path) {
        if (CNodeDxPlaySound* player = g_audio.path->SongPlayer()) player->SetVolume(percent);
    }
    if (!g_audio.settingsFile.empty()) SaveSettings();
}

// stored points at one of the g_audio fields guarded by values. Without a path the last stored
// value is returned unchanged.
int32_t GetSystemVolume(MixerLine line, int32_t* stored) {
    std::shared_lock lock(g_audio.life);
    std::lock_guard values(g_audio.values);
    if (auto* sysVolume = SysVolume()) sysVolume->GetSystemVolume(line, stored);
    return *stored;
}
void SetSystemVolume(MixerLine line, int32_t* stored, int32_t percent) {
    std::shared_lock lock(g_audio.life);
    std::lock_guard values(g_audio.values);
    *stored = percent;
    if (auto* sysVolume = SysVolume()) sysVolume->SetSystemVolume(line, percent);
}
int32_t MicGetVolume() { return GetSystemVolume(MixerLine::Microphone, &g_audio.micLevel); }
void MicSetVolume(int32_t percent) { SetSystemVolume(MixerLine::Microphone, &g_audio.micLevel, percent); }
int32_t MasterGetVolume() { return GetSystemVolume(MixerLine::Speakers, &g_audio.masterVolume); }
void MasterSetVolume(int32_t percent) { SetSystemVolume(MixerLine::Speakers, &g_audio.masterVolume, percent); }

// Takes life because SaveSettings reaches the path through SysVolume.
void StoreAndSave(int32_t* stored, int32_t value) {
    std::shared_lock lock(g_audio.life);
    std::lock_guard values(g_audio.values);
    *stored = value;
    if (!g_audio.settingsFile.empty()) SaveSettings();
}
// Needs only the values lock because the path is not touched.
int32_t GetSoundSetting() {
    std::lock_guard values(g_audio.values);
    return g_audio.soundSetting;
}
void SetSoundSetting(int32_t value) { StoreAndSave(&g_audio.soundSetting, value); }
int32_t GetVoiceSetting() {
    std::lock_guard values(g_audio.values);
    return g_audio.voiceSetting;
}
void SetVoiceSetting(int32_t value) { StoreAndSave(&g_audio.voiceSetting, value); }

}  // namespace
}  // namespace velamedia

// Rebuilds the table on every call and returns the address of the same static. The entries are
// positional, so their order must follow the member order of AudioFunctionTable; two swapped
// functions with the same signature would still compile.
TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() {
    using namespace velamedia;
    g_table = AudioFunctionTable{AudioInit,
                                 AudioUninit,
                                 AudioPopEvent,
                                 RecordStart,
                                 RecordStop,
                                 RecordReadPacket,
                                 RecordSetMeterOutputs,
                                 MusicOpen,
                                 MusicClose,
                                 MusicPlay,
                                 MusicPause,
                                 MusicNext,
                                 MusicPrevious,
                                 MusicSwitchTrackKeepPosition,
                                 MusicSelectTrack,
                                 PlaylistAdd,
                                 PlaylistRemove,
                                 PlaylistClear,
                                 MusicGetTags,
                                 MusicGetTime,
                                 MusicSeek,
                                 MusicSetPositionOutput,
                                 MicStart,
                                 MicStop,
                                 MicUnmute,
                                 MicMute,
                                 MicSetMonitor,
                                 MicGetMonitor,
                                 RemoteOpen,
                                 RemoteClose,
                                 RemoteFeed,
                                 RemoteMute,
                                 MasterGetMute,
                                 MasterSetMute,
                                 MusicGetVolume,
                                 MusicSetVolume,
                                 MicGetVolume,
                                 MicSetVolume,
                                 MasterGetVolume,
                                 MasterSetVolume,
                                 GetSoundSetting,
                                 SetSoundSetting,
                                 GetVoiceSetting,
                                 SetVoiceSetting};
    return &g_table;
}
