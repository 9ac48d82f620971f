#pragma once
// The room's peer channels: one loaded copy of the peer library per streaming position,
// each driven by its own thread, and the routing of the frames the copies deliver: RTMP
// media (kinds 7 and 8) through a queue and the feed thread to the local RTMP server,
// encoded audio (kind 9) straight to a remote slot of the audio engine. The room calls it on
// the user-interface thread; frames arrive on the copies' delivery threads.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/base/VelaMusicLibsManager.h"
#include "platform/Event.h"
#include "tav/PeerFunctionTable.h"

struct AudioFunctionTable;
struct RtmpServerHost;
class CVelaP2PPeerManager;

// One media frame waiting for the RTMP server; pooled and reused.
struct PeerPacketRecord {
    std::unique_ptr<uint8_t[]> buffer;
    int32_t length = 0;     // bytes in use
    int32_t kind = 0;       // SubStreamType 7 or 8
    int32_t capacity = 0;   // size of the buffer
    int32_t streamKey = 0;  // the sending user's id
};

// One channel: a streaming position with its own library copy and thread.
struct PeerChannel {
    enum Command { kConnect = 0, kFree = 1, kSwitch = 3 };
    struct Order {
        Command command;
        std::string userText;  // for a switch
    };

    std::string roomId;
    std::string channelName;  // "%s%02d" of room id and type
    std::string userText;     // the user subscribed (read and written by the channel thread)
    int32_t userId = 0;       // guarded by the channel lock
    CVelaP2PPeerManager* manager = nullptr;
    int32_t type = 0;
    uint32_t idleStart = 0;
    tav::AutoResetEvent event;
    std::deque<Order> orders;  // guarded by the channel lock, taken in order
    VelaMusicLibEntry peer;
    const PeerFunctionTable* table = nullptr;
    std::thread thread;
    int32_t remoteIndex = 255;  // guarded by the channel lock
    bool ended = false;         // the copy is unloaded and the thread ends; guarded by the channel lock
};

class CVelaP2PPeerManager {
public:
    // Hands one media frame to the RTMP server: (host, stream key as decimal text, frame,
    // length, kind).
    using FeedFunction = void (*)(RtmpServerHost* host, const std::string& key, const uint8_t* data,
                                  int32_t length, int32_t kind);
    static constexpr int32_t kDefaultIdleMs = 180000;
    static constexpr int32_t kDefaultRateLimit = 160;
    static constexpr int32_t kNoSlot = 255;

    CVelaP2PPeerManager();
    virtual ~CVelaP2PPeerManager();
    CVelaP2PPeerManager(const CVelaP2PPeerManager&) = delete;
    CVelaP2PPeerManager& operator=(const CVelaP2PPeerManager&) = delete;

    // Starts the manager when it is stopped and both the host and the loader are given;
    // the channels load their copies through that loader and give each copy onFrame, which
    // must lead to this manager's DispatchPeerFrame. Without an audio engine in the loader
    // the manager stays stopped.
    void Init(const std::string& peerServer, int32_t peerPort, RtmpServerHost* host, CVelaMusicLibsManager* loader,
              PeerFrameCallback onFrame);
    // 0, or -1 for a type above 16 or when no copy could be loaded.
    int ConnectChannel(const std::string& userText, const std::string& roomId, int32_t type, int32_t remoteIndex);
    int ReleaseType(int32_t type);
    void CloseUserFromType(int32_t type);
    // Kept for channels opened later; applied to every open channel now.
    void SetOutRateLimitAll(int32_t limit);
    int32_t GetStreamingIndex(int32_t userId);
    // The user's channels no longer feed a remote slot (the slot is closed).
    void ForgetUserSlot(int32_t userId);

    void DispatchPeerFrame(int32_t streamKey, int32_t kind, const uint8_t* frame, int32_t length);
    void QueueRtmpPacket(int32_t streamKey, const uint8_t* frame, int32_t length, int32_t kind);
    void PurgeQueue(int32_t streamKey);

    bool Stopped() const { return m_bStopped.load(); }
    int32_t IdleMs() const { return m_nIdleMs; }
    // Records in pool and queue together; their capacities (largest first is not promised).
    size_t RecordCount();
    int32_t LargestRecordCapacity();

    // Replaces the function the feed thread calls (tests); null restores the RTMP server's.
    static void SetFeedFunction(FeedFunction function);

private:
    PeerChannel* CreateChannel(const std::string& userText, const std::string& roomId, int32_t type,
                               int32_t remoteIndex);
    void ChannelLoop(PeerChannel* channel);
    // Frees the channel if it is still open (the idle time-out of its own thread).
    void ReleaseChannel(PeerChannel* channel);
    void RtmpFeedLoop();
    void Stop();
    std::unique_ptr<PeerPacketRecord> TakeRecord(int32_t length);
    void ReturnRecord(std::unique_ptr<PeerPacketRecord> record);

    std::atomic<bool> m_bStopped{true};
    std::thread m_FeedThread;
    tav::AutoResetEvent m_FeedWake;

    std::mutex m_PoolLock;
    std::list<std::unique_ptr<PeerPacketRecord>> m_Pool;
    std::mutex m_QueueLock;
    std::list<std::unique_ptr<PeerPacketRecord>> m_Queue;

    RtmpServerHost* m_pRtmpHost = nullptr;
    std::string m_strPeerServer;
    int32_t m_nPeerPort = 0;
    int32_t m_nIdleMs = kDefaultIdleMs;

    std::mutex m_ChannelLock;
    std::list<std::unique_ptr<PeerChannel>> m_Channels;
    std::list<std::unique_ptr<PeerChannel>> m_Released;
    int32_t m_nRateLimit = kDefaultRateLimit;  // guarded by the channel lock

    AudioFunctionTable* m_pAudio = nullptr;
    // The room's loader and the copies' frame callback, set by Init before any channel
    // thread starts.
    CVelaMusicLibsManager* m_pLoader = nullptr;
    PeerFrameCallback m_pOnFrame = nullptr;
};
