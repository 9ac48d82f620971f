#pragma once
// The audio engine's table (VelaAudio.so), as its VelaMusicLibsFunc returns it.
// Slot order is fixed: the client calls through these members only.
//
// Results: functions that act return 0 for success and -1 for failure; "no path" (the
// engine not initialised by AudioInit) gives -1 where a function acts.
//
// Outputs written from the engine's timer thread: the note and level given with
// RecordSetMeterOutputs and the position given with MusicSetPositionOutput are written with
// relaxed atomic stores (std::atomic_ref) for as long as the engine runs; the owner reads them
// with relaxed atomic loads and keeps them alive, naturally aligned, until AudioUninit.
//
// Texts are UTF-8. Nothing the engine allocates is freed by the caller.
#include <cstdint>

#include <mpg123.h>

extern "C" {

// An event of the song decoder, copied out by AudioPopEvent.
enum MediaEventType : int32_t {
    kMediaEventSongEnded = 0,
    kMediaEventDecodeError = 1,
};

struct MediaEvent {
    int32_t type;  // MediaEventType
};

struct AudioFunctionTable {
    // 0: keeps the owner (an opaque token of the caller's view) and starts the engine. 0.
    int32_t (*AudioInit)(void* owner);
    // 1: stops the engine; 0 also when not initialised.
    int32_t (*AudioUninit)();
    // 2: copies the oldest pending event into *event: 1, or 0 when there is none.
    int32_t (*AudioPopEvent)(MediaEvent* event);
    // 3: adds the encoder; source = remote slot 0..7, any other value = the local song.
    //    -1 without path or when the microphone is not started.
    int32_t (*RecordStart)(int32_t source);
    // 4: removes the encoder.
    int32_t (*RecordStop)();
    // 5: copies one AudioPacket: bytes copied, 0 when none.
    int32_t (*RecordReadPacket)(void* buffer, int32_t capacity);
    // 6: where the encoder writes the sung note (Hz) and the voice level.
    void (*RecordSetMeterOutputs)(float* note, int32_t* level);
    // 7..13: song decoder control.
    int32_t (*MusicOpen)();
    int32_t (*MusicClose)();
    int32_t (*MusicPlay)();
    int32_t (*MusicPause)();
    int32_t (*MusicNext)();
    int32_t (*MusicPrevious)();
    int32_t (*MusicSwitchTrackKeepPosition)();
    // 14: the playlist entry (wrapping) becomes the decoder's file.
    int32_t (*MusicSelectTrack)(int32_t index);
    // 15..17: playlist. A null name adds nothing and returns 0.
    int32_t (*PlaylistAdd)(const char* fileName);
    int32_t (*PlaylistRemove)(const char* fileName);
    int32_t (*PlaylistClear)();
    // 18: the open song's tags, owned by the engine and valid while the song stays open;
    //     nulls when absent, untouched when no song is open. 0.
    int32_t (*MusicGetTags)(mpg123_id3v1** v1, mpg123_id3v2** v2);
    // 19: length (whole seconds, in ms) and position (ms). 0.
    int32_t (*MusicGetTime)(int32_t* lengthMs, int32_t* positionMs);
    // 20: seeks the open song to timeUs / 1000000 seconds. 0.
    int32_t (*MusicSeek)(uint32_t timeUs);
    // 21: where the current music position in ms is written. 0.
    int32_t (*MusicSetPositionOutput)(int32_t* positionMs);
    // 22..25: microphone.
    int32_t (*MicStart)();
    int32_t (*MicStop)();
    int32_t (*MicUnmute)();
    int32_t (*MicMute)();
    // 26, 27: hearing one's own voice; kept in velaaudio.ini.
    void (*MicSetMonitor)(bool on);
    void (*MicGetMonitor)(bool* on);
    // 28..31: remote singers' slots 0..7. An index is checked as unsigned: -1 is out of range.
    int32_t (*RemoteOpen)(int32_t* index);
    int32_t (*RemoteClose)(int32_t index);
    int32_t (*RemoteFeed)(int32_t index, const void* data, int32_t size);
    int32_t (*RemoteMute)(int32_t index, bool mute);
    // 32..39: volumes in percent, mute flags.
    bool (*MasterGetMute)();
    void (*MasterSetMute)(bool mute);
    int32_t (*MusicGetVolume)();
    void (*MusicSetVolume)(int32_t percent);
    int32_t (*MicGetVolume)();
    void (*MicSetVolume)(int32_t percent);
    int32_t (*MasterGetVolume)();
    void (*MasterSetVolume)(int32_t percent);
    // 40..43: stored settings.
    int32_t (*GetSoundSetting)();
    void (*SetSoundSetting)(int32_t value);
    int32_t (*GetVoiceSetting)();
    void (*SetVoiceSetting)(int32_t value);
};

}  // extern "C"

static_assert(sizeof(AudioFunctionTable) == 44 * sizeof(void*), "the audio table has 44 slots");
