#pragma once
// The room session behind the room view: it owns the room's engine libraries (feed server,
// audio engine, seed client), the local RTMP server host, the peer manager, the song
// downloads and the duet, and decides; the view only shows, through the listener. Every operation runs on the
// user-interface thread except the thread loops and the duet callbacks.
// RoomEngine.cpp: start and stop; RoomEngineSinging.cpp: microphone, seed upload, send and
// progress threads; RoomEngineMusic.cpp: songs, MV, volumes, remote users;
// RoomEngineDuet.cpp: the duet.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/VelaMusicLibsManager.h"
#include "client/room/RoomServices.h"
#include "platform/Event.h"
#include "tav/ProgressMessage.h"

struct RtmpServerHost;
struct AudioFunctionTable;
struct SeedFunctionTable;
struct TapServerFunctionTable;
class CVelaP2PPeerManager;

class CRoomEngine : public IRoomEngine {
public:
    explicit CRoomEngine(IRoomListener& listener);
    ~CRoomEngine() override;
    CRoomEngine(const CRoomEngine&) = delete;
    CRoomEngine& operator=(const CRoomEngine&) = delete;

    std::optional<std::pair<int, int>> OnKaraokeRoomIn(const RoomParams& room) override;
    void OnKaraokeRoomOut() override;
    bool AudioLoaded() const override { return audio_.has_value(); }

    void MicrophoneOpen(int streamingIndex) override;
    void MicrophoneClose() override;
    // 0, or -1 when the seed client could not connect.
    int OnKaraokePlayerStart(int streamingIndex);
    void OnKaraokePlayerStop();
    void MicSendLoop();
    // Runs with the feed and seed tables taken when the thread was started (either may be null).
    void ProgressSendLoop(TapServerFunctionTable* feed, SeedFunctionTable* seed);
    // One record with position -2 when no progress thread runs. 1.
    int SendMusicEndProgress();

    // Remote users, music, MV and volumes (RoomEngineMusic.cpp).
    void OpenP2PUser(const std::string& userId, int streamingIndex) override;
    void CloseP2PUser(const std::string& userId) override;
    void ToggleUserMute(const std::string& userId) override;
    void StopMusic() override;
    std::string PrepareMusic(const std::string& archive) override;
    void PlayMusic() override;
    std::optional<int> ExchangeMusicChannel() override;
    void SetVolumes(int master, int mic, int music, int sound, bool mute) override;
    std::optional<RoomVolumes> GetVolumes() override;
    int OpenMv() override;
    int CloseMv() override;
    void SetMonitor(bool on) override;
    std::optional<bool> GetMonitor() override;
    void MvPlayLoop();
    // Duet: join with a key and wait (at most 5 s) for the answer, choose the role, end it.
    int JoinDuet(bool master, const std::string& key) override;
    void BeginDuetPlay(const std::string& role, const std::string& text) override;
    void ReleaseDuetSlot() override;
    RoomDownloads& Downloads() override { return m_Downloads; }

    const std::string& PlayFolder() const { return m_strPlayFolder; }
    const std::string& SeedId() const { return m_strSeedID; }
    int FeedPort() const { return m_nFeedPort; }
    bool MicrophoneIsOpen() const { return m_bMicOpen; }
    bool ProgressRunning() const { return m_ProgressThread.joinable(); }
    int DuetRemoteIndex() const { return m_nDuetRemoteIndex.load(); }
    CVelaP2PPeerManager* PeerManager() const { return m_pPeerManager.get(); }
    RtmpServerHost* RtmpHost() const { return m_pRtmpHost.get(); }
    // The remote slot a user was given, 255 when none.
    int RemoteIndexOf(int userId) const;
    bool MvPlaying() const { return m_bMvPlaying.load(); }
    int MusicPosition() const { return ReadMeters().position; }
    const std::string& MvFile() const { return m_strMvFile; }
    const std::string& Track0() const { return m_strTrack0; }
    const std::string& Track1() const { return m_strTrack1; }

private:
    bool Started() const;
    void FailRoomStart(const char* step, bool feedStarted);
    void StopRtmpServer();
    void UnloadEntry(std::optional<VelaMusicLibEntry>& entry);
    void StopSeedClient();
    void StopSendThread();
    AudioFunctionTable* Audio() const;
    TapServerFunctionTable* Feed() const;
    SeedFunctionTable* Seed() const;
    tav::ProgressMessage ReadMeters() const;

    IRoomListener& listener_;
    RoomParams room_;  // copied at the room start
    RoomDownloads m_Downloads;
    std::unique_ptr<CVelaMusicLibsManager> m_pLibsManager;
    std::optional<VelaMusicLibEntry> audio_, feed_, seed_;
    std::unique_ptr<RtmpServerHost> m_pRtmpHost;
    std::string m_strPlayFolder;
    std::string m_strSeedID;
    int m_nFeedPort = 19999;

    // Written by the audio engine's timer thread, read with relaxed atomic loads.
    alignas(4) float m_fNote = 0.0f;
    alignas(4) int32_t m_nLevel = 0;
    alignas(4) int32_t m_nMusicPosition = 0;

    bool m_bMicOpen = false;
    bool m_bInMicOpen = false;  // a microphone open is still running (nested message loop)
    std::atomic<int> m_nDuetMode{0};
    std::atomic<int> m_nDuetListener{0};
    std::atomic<int> m_nDuetRemoteIndex{-1};

    // The seed table the send thread uses; null when no seed client is loaded.
    std::atomic<SeedFunctionTable*> m_pSendSeed{nullptr};
    std::thread m_SendThread;
    std::unique_ptr<tav::AutoResetEvent> m_pSendStop;
    tav::AutoResetEvent m_SendEnded;

    std::atomic<bool> m_bProgressStop{true};
    std::thread m_ProgressThread;

    // Peer channels, songs, MV and remote users.
    void StartProgressThread();
    std::unique_ptr<CVelaP2PPeerManager> m_pPeerManager;
    std::string m_strTrack1, m_strTrack0, m_strMvFile;
    std::atomic<bool> m_bMvPlaying{false};
    std::thread m_MvThread;
    std::vector<int> m_OpenUsers;
    std::map<int, int> m_RemoteIndexByUser;
    bool m_bUserMute = false;

    // The duet library's callbacks and the peer copies' frame callback reach the session
    // through g_pRoomSession.
    friend struct DuetCallbacks;
    friend void OnPeerMessage(int32_t, int32_t, uint32_t, const uint8_t*, int32_t, int32_t);
    // The peer manager the copies' delivery threads hand frames to; set while it exists.
    std::atomic<CVelaP2PPeerManager*> m_pFrameRoute{nullptr};
    // Opens the session and sends the request; -1 when it failed. The answer that counts
    // carries *generation.
    int SendDuetJoin(bool master, const std::string& key, uint64_t* generation);
    // Closes the duet session; afterwards no duet callback runs.
    void CloseDuetSession();
    // The room id as the duet server takes it.
    int DuetRoomId() const;
    // The audio engine the partner's packets feed, set while a slot plays them.
    std::atomic<AudioFunctionTable*> m_pDuetAudio{nullptr};

public:
    int DuetMode() const { return m_nDuetMode.load(); }
    int DuetListener() const { return m_nDuetListener.load(); }
};

// The room session, or null: set by its constructor, cleared by its destructor once the duet
// session is closed and the peer copies are gone. The duet library's callbacks and the peer
// library's frame callback carry no context argument, so they find the room here.
extern std::atomic<CRoomEngine*> g_pRoomSession;

// The frame callback given to every peer library copy: hands the frame to the room's peer
// manager. Runs on the copies' delivery threads.
void OnPeerMessage(int32_t streamKey, int32_t subStream, uint32_t frameId, const uint8_t* frame,
                   int32_t bytesReceived, int32_t frameLength);
