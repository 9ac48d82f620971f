#pragma once
// The karaoke room's node graph and playlist; its operations are called from client threads.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audio/NodeCaptureMic.h"
#include "audio/NodeDxPlaySound.h"
#include "audio/NodeMixMp3Coder.h"
#include "audio/NodeMp3Decoder.h"
#include "audio/NodeNetStreaming.h"
#include "audio/NodeSysVolumeControl.h"
#include "audio/VelaMediaPathBase.h"
#include "audio/VelaSoundDirectStreamingManager.h"

namespace velamedia {

// The node graph of a karaoke room and its playlist:
//   song decoder -> song player; capture -> monitor player; remote slot i: stream -> player;
//   encoder: voice from the capture, music and position from the song or one remote slot;
//   the system volume node.
// Operations run on client threads and post their graph changes to the engine, waiting for
// them (except StartRecording). The path is attached and detached only while no operation runs.
class CPathMixMicMp3 : public CVelaMediaPathBase {
public:
    static constexpr int32_t kRemoteSlots = 8;

    CPathMixMicMp3(CVelaSoundEngine* engine, CVelaSoundDirectStreamingManager* owner, void* ownerWindow);
    ~CPathMixMicMp3() override;

    int StartMicrophone();
    int StopMicrophone();
    int SetMonitor(bool on);
    // False: captured data is replaced by silence. -1 without a microphone.
    int SetMicrophonePass(bool pass);
    // source: remote slot 0..7, any other value the song. -1 without a microphone, while an
    // encoder exists, or when the encoder cannot be made.
    int StartRecording(int32_t source);
    int StopRecording();
    int32_t ReadPacket(void* buffer, int32_t capacity);
    void SetMeterOutputs(float* note, int32_t* level);

    int OpenRemote(int32_t* index);
    int CloseRemote(int32_t index);
    int FeedRemote(int32_t index, const void* data, int32_t size);
    int MuteRemote(int32_t index, bool mute);

    int AddToPlaylist(const char* name);
    int RemoveFromPlaylist(const char* name);
    int ClearPlaylist();
    std::string PlaylistEntry(int32_t* index);
    int SelectTrack(int32_t index);
    int NextTrack();
    int PreviousTrack();
    int SwitchTrackKeepPosition();
    int GetTimes(int32_t* lengthMs, int32_t* positionMs);
    int Seek(uint32_t timeUs);
    void SetPositionOutput(int32_t* output);

    // The full name of an existing file; empty when there is none.
    static std::string ResolveFileName(const char* name);

    CNodeMp3Decoder* SongDecoder() const { return m_decoder; }
    CNodeDxPlaySound* SongPlayer() const { return m_songPlayer; }
    CNodeDxPlaySound* MonitorPlayer() const { return m_monitor; }
    CNodeDxPlaySound* RemotePlayer(int32_t index) const { return m_slots[index].player; }
    CNodeNetStreaming* RemoteStream(int32_t index) const { return m_slots[index].stream; }
    CNodeSysVolumeControl* SysVolume() const { return m_sysVolume; }
    bool HasEncoder() const;
    const std::string& SettingsFile() const { return m_settingsFile; }

protected:
    int OnOpen() override;
    int OnStart() override;
    int OnStop() override;

private:
    struct RemoteSlot {
        std::atomic<bool> open{false};
        CNodeNetStreaming* stream = nullptr;
        CNodeDxPlaySound* player = nullptr;
        std::mutex feedLock;  // feeding and muting against closing
    };

    int Post(int32_t type, CVelaMediaNodeBase* node);
    int StopRecordingLocked();
    int SelectTrackLocked(int32_t index);
    // Takes a node of this path out of the list, if there, and deletes it.
    void DeleteNode(CVelaMediaNodeBase* node);

    CVelaSoundDirectStreamingManager* m_owner;
    void* m_ownerWindow;
    CNodeCaptureMic* m_capture = nullptr;
    CNodeDxPlaySound* m_monitor = nullptr;
    CNodeMp3Decoder* m_decoder = nullptr;
    CNodeDxPlaySound* m_songPlayer = nullptr;
    CNodeMixMp3Coder* m_encoder = nullptr;
    CNodeSysVolumeControl* m_sysVolume = nullptr;
    std::mutex m_micLock;            // microphone and recording changes
    mutable std::mutex m_encoderLock;  // the encoder pointer against packet reads
    std::mutex m_trackLock;          // track changes
    std::mutex m_playlistLock;
    std::vector<std::string> m_playlist;
    int32_t m_current = 0;
    std::mutex m_remoteLock;         // opening and closing slots
    std::array<RemoteSlot, kRemoteSlots> m_slots;
    std::string m_settingsFile;
    std::atomic<int32_t*> m_positionOutput{nullptr};
    std::atomic<float*> m_noteOutput{nullptr};
    std::atomic<int32_t*> m_levelOutput{nullptr};
};

}  // namespace velamedia
