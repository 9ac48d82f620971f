// Stand-in for the audio engine: keeps the state the table reports, makes no sound.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "FakeControl.h"
#include "tav/VelaMusicLibs.h"

// Forty-four counters, one per audio table slot, numbered in kTable's order: 0 for AudioInit
// through 43 for SetVoiceSetting.
FAKE_CONTROL_DEFINITIONS(44)

namespace {

// Remote voice slots; RemoteOpen hands out the lowest closed index.
constexpr int32_t kSlots = 8;

// Guards every variable below, including the caller-supplied meter pointers that WriteMeters
// writes through.
std::mutex g_lock;
bool g_init = false;
bool g_mic = false;
bool g_recording = false;
// Starting values that the getters report before any setter is called.
bool g_monitor = true;
bool g_masterMute = false;
int32_t g_musicVolume = 50, g_micVolume = 50, g_masterVolume = 50, g_sound = 100, g_voice = 0;
bool g_remoteOpen[kSlots];
// AudioUninit and RemoteClose leave these totals alone, so they add up over the library's whole
// life.
int32_t g_remoteFed[kSlots];
std::vector<std::string> g_playlist;
std::deque<std::vector<unsigned char>> g_packets;
std::deque<int32_t> g_events;
// Owned by the caller, set by RecordSetMeterOutputs and MusicSetPositionOutput; null means
// WriteMeters skips that output.
float* g_note = nullptr;
int32_t* g_level = nullptr;
int32_t* g_position = nullptr;

// The unsigned cast turns a negative index into a huge one, so a single compare rejects both ends:
// -1 becomes 4294967295.
bool BadIndex(int32_t i) { return static_cast<uint32_t>(i) >= kSlots; }

int32_t AudioInit(void*) { Count(0); std::lock_guard l(g_lock); g_init = true; return 0; }
// Clears init, mic, recording, open slots and both queues, but keeps the playlist, volumes, fed
// bytes, mute marks and meter pointers.
int32_t AudioUninit() {
    Count(1);
    std::lock_guard l(g_lock);
    g_init = g_mic = g_recording = false;
    for (bool& o : g_remoteOpen) o = false;
    g_packets.clear();
    g_events.clear();
    return 0;
}
// Events come out in push order; a null e leaves the queue as it is.
int32_t AudioPopEvent(MediaEvent* e) {
    Count(2);
    std::lock_guard l(g_lock);
    if (g_events.empty() || !e) return 0;
    e->type = g_events.front();
    g_events.pop_front();
    return 1;
}
// Recording needs both AudioInit and MicStart first.
int32_t RecordStart(int32_t) { Count(3); std::lock_guard l(g_lock); if (!g_init || !g_mic) return -1; g_recording = true; return 0; }
int32_t RecordStop() { Count(4); std::lock_guard l(g_lock); if (!g_init) return -1; g_recording = false; return 0; }
// A packet larger than capacity stays at the front and 0 is returned, so a caller can retry with a
// bigger buffer without losing it.
int32_t RecordReadPacket(void* buffer, int32_t capacity) {
    Count(5);
    std::lock_guard l(g_lock);
    if (g_packets.empty() || !buffer || capacity < static_cast<int32_t>(g_packets.front().size())) return 0;
    auto p = std::move(g_packets.front());
    g_packets.pop_front();
    std::memcpy(buffer, p.data(), p.size());
    return static_cast<int32_t>(p.size());
}
void RecordSetMeterOutputs(float* note, int32_t* level) { Count(6); std::lock_guard l(g_lock); g_note = note; g_level = level; }
// Shared by the music controls, which pass their own slot numbers 7 to 13: it succeeds only after
// AudioInit.
int32_t Act(int slot) { Count(slot); std::lock_guard l(g_lock); return g_init ? 0 : -1; }
int32_t MusicOpen() { return Act(7); }
int32_t MusicClose() { return Act(8); }
int32_t MusicPlay() { return Act(9); }
int32_t MusicPause() { return Act(10); }
int32_t MusicNext() { return Act(11); }
int32_t MusicPrevious() { return Act(12); }
int32_t MusicSwitchTrackKeepPosition() { return Act(13); }
// The index is cast to size_t and taken modulo the playlist size, so any index picks an entry: 5
// on a three-entry list picks entry 2. It fails on an empty list or an empty name.
int32_t MusicSelectTrack(int32_t i) {
    Count(14);
    std::lock_guard l(g_lock);
    return g_init && !g_playlist.empty() && !g_playlist[static_cast<size_t>(i) % g_playlist.size()].empty() ? 0 : -1;
}
// A null name succeeds even before init; duplicate names are kept.
int32_t PlaylistAdd(const char* name) {
    Count(15);
    std::lock_guard l(g_lock);
    if (!name) return 0;
    if (!g_init) return -1;
    g_playlist.push_back(name);
    return 0;
}
// Only the first matching entry is removed.
int32_t PlaylistRemove(const char* name) {
    Count(16);
    std::lock_guard l(g_lock);
    if (!g_init || !name) return -1;
    for (auto it = g_playlist.begin(); it != g_playlist.end(); ++it)
        if (*it == name) { g_playlist.erase(it); return 0; }
    return -1;
}
int32_t PlaylistClear() { Count(17); std::lock_guard l(g_lock); if (!g_init) return -1; g_playlist.clear(); return 0; }
// The music queries report nothing: no tags, zero length and position, and seeks are ignored.
int32_t MusicGetTags(mpg123_id3v1** v1, mpg123_id3v2** v2) { Count(18); if (v1) *v1 = nullptr; if (v2) *v2 = nullptr; return 0; }
int32_t MusicGetTime(int32_t* length, int32_t* position) { Count(19); if (length) *length = 0; if (position) *position = 0; return 0; }
int32_t MusicSeek(uint32_t) { Count(20); return 0; }
int32_t MusicSetPositionOutput(int32_t* p) { Count(21); std::lock_guard l(g_lock); g_position = p; return 0; }
int32_t MicStart() { Count(22); std::lock_guard l(g_lock); g_mic = true; return 0; }
// Stopping the microphone also ends recording.
int32_t MicStop() { Count(23); std::lock_guard l(g_lock); g_mic = g_recording = false; return 0; }
int32_t MicUnmute() { Count(24); return 0; }
int32_t MicMute() { Count(25); return 0; }
void MicSetMonitor(bool on) { Count(26); std::lock_guard l(g_lock); g_monitor = on; }
void MicGetMonitor(bool* on) { Count(27); std::lock_guard l(g_lock); if (on) *on = g_monitor; }
int32_t RemoteOpen(int32_t* index) {
    Count(28);
    std::lock_guard l(g_lock);
    if (!g_init || !index) return -1;
    for (int32_t i = 0; i < kSlots; ++i)
        if (!g_remoteOpen[i]) { g_remoteOpen[i] = true; *index = i; return 0; }
    return -1;
}
// Closing a slot that is already closed still returns 0.
int32_t RemoteClose(int32_t i) { Count(29); std::lock_guard l(g_lock); if (!g_init || BadIndex(i)) return -1; g_remoteOpen[i] = false; return 0; }
// Only the byte count is kept; the data itself is ignored.
int32_t RemoteFeed(int32_t i, const void*, int32_t size) {
    Count(30);
    std::lock_guard l(g_lock);
    if (!g_init || BadIndex(i) || !g_remoteOpen[i]) return -1;
    g_remoteFed[i] += size;
    return 0;
}
// Zero at load; it keeps its last value after the slot closes or the engine uninitialises.
int32_t g_remoteMuted[kSlots];
int32_t RemoteMute(int32_t i, bool mute) {
    Count(31);
    std::lock_guard l(g_lock);
    if (!g_init || BadIndex(i) || !g_remoteOpen[i]) return -1;
    g_remoteMuted[i] = mute ? 1 : 0;
    return 0;
}
bool MasterGetMute() { Count(32); std::lock_guard l(g_lock); return g_masterMute; }
void MasterSetMute(bool m) { Count(33); std::lock_guard l(g_lock); g_masterMute = m; }
int32_t MusicGetVolume() { Count(34); std::lock_guard l(g_lock); return g_musicVolume; }
void MusicSetVolume(int32_t v) { Count(35); std::lock_guard l(g_lock); g_musicVolume = v; }
int32_t MicGetVolume() { Count(36); std::lock_guard l(g_lock); return g_micVolume; }
void MicSetVolume(int32_t v) { Count(37); std::lock_guard l(g_lock); g_micVolume = v; }
int32_t MasterGetVolume() { Count(38); std::lock_guard l(g_lock); return g_masterVolume; }
void MasterSetVolume(int32_t v) { Count(39); std::lock_guard l(g_lock); g_masterVolume = v; }
int32_t GetSoundSetting() { Count(40); std::lock_guard l(g_lock); return g_sound; }
void SetSoundSetting(int32_t v) { Count(41); std::lock_guard l(g_lock); g_sound = v; }
int32_t GetVoiceSetting() { Count(42); std::lock_guard l(g_lock); return g_voice; }
void SetVoiceSetting(int32_t v) { Count(43); std::lock_guard l(g_lock); g_voice = v; }

// atomic_ref stores are used because the caller may read these variables from its own thread;
// relaxed order, since only each value matters.
void WriteMeters(float note, int32_t level, int32_t position) {
    std::lock_guard l(g_lock);
    if (g_note) std::atomic_ref<float>(*g_note).store(note, std::memory_order_relaxed);
    if (g_level) std::atomic_ref<int32_t>(*g_level).store(level, std::memory_order_relaxed);
    if (g_position) std::atomic_ref<int32_t>(*g_position).store(position, std::memory_order_relaxed);
}
// Copies length bytes, so the caller's buffer can be reused right away.
void QueuePacket(const void* data, int32_t length) {
    std::lock_guard l(g_lock);
    const auto* p = static_cast<const unsigned char*>(data);
    g_packets.emplace_back(p, p + length);
}
void PushEvent(int32_t type) { std::lock_guard l(g_lock); g_events.push_back(type); }
int32_t RemoteFedBytes(int32_t i) { std::lock_guard l(g_lock); return BadIndex(i) ? -1 : g_remoteFed[i]; }
int32_t RemoteMuted(int32_t i) { std::lock_guard l(g_lock); return BadIndex(i) ? -1 : g_remoteMuted[i]; }

// Constant-initialised, never rewritten: the engine's callers use it while a test asks for
// it again.
constexpr FakeAudioTable kTable{
        {AudioInit, AudioUninit, AudioPopEvent, RecordStart, RecordStop, RecordReadPacket, RecordSetMeterOutputs,
         MusicOpen, MusicClose, MusicPlay, MusicPause, MusicNext, MusicPrevious, MusicSwitchTrackKeepPosition,
         MusicSelectTrack, PlaylistAdd, PlaylistRemove, PlaylistClear, MusicGetTags, MusicGetTime, MusicSeek,
         MusicSetPositionOutput, MicStart, MicStop, MicUnmute, MicMute, MicSetMonitor, MicGetMonitor, RemoteOpen,
         RemoteClose, RemoteFeed, RemoteMute, MasterGetMute, MasterSetMute, MusicGetVolume, MusicSetVolume,
         MicGetVolume, MicSetVolume, MasterGetVolume, MasterSetVolume, GetSoundSetting, SetSoundSetting,
         GetVoiceSetting, SetVoiceSetting},
        {CallCount, SetMark, GetMark},
        WriteMeters,
        QueuePacket,
        PushEvent,
        RemoteFedBytes,
        RemoteMuted};

}  // namespace

// The export type needs a non-const pointer; kTable is const, so writing through it would be
// undefined.
TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() { return const_cast<FakeAudioTable*>(&kTable); }
