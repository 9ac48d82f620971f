/*
 * Manages peer connections: each type from 0 to 16 has at most one active channel with its own
 * loaded copy of the peer library and its own thread. That thread runs connect, switch and free
 * orders queued under m_ChannelLock and frees itself after an idle spell. Frames from the
 * libraries reach DispatchPeerFrame: audio frames go straight to the audio engine at the sender's
 * streaming index, while RTMP kinds are copied into pooled records, queued and handed to the RTMP
 * server by one feed thread. Freed channels wait in m_Released until Stop, which frees everything,
 * joins all threads and returns queued records to the pool. Init must run first.
 */
#include "client/room/VelaP2PPeerManager.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/rtmp/VelaIOCPS.h"
#include "platform/CrashReport.h"
#include "platform/Process.h"
#include "platform/Tick.h"
#include "tav/AudioFunctionTable.h"
#include "tav/PeerFunctionTable.h"
#include "tav/SubStreamType.h"

namespace {

// The pool starts with 16 records of 4096 bytes. It is never trimmed, so records made or enlarged
// for bursts or large frames stay in it until destruction.
constexpr int kPoolRecords = 16;
constexpr int kRecordSize = 4096;
// The unsigned cast in ConnectChannel rejects negative types in the same compare: -1 becomes
// 4294967295, which is above 16.
constexpr int32_t kMaxType = 16;
// The longest a channel thread sleeps before it checks orders and idleness again.
constexpr int kChannelWaitMs = 500;
constexpr int kFeedIdleMs = 100;

void FeedRtmpServer(RtmpServerHost* host, const std::string& key, const uint8_t* data, int32_t length, int32_t kind) {
    FeedP2PStreamData(host, key, data, static_cast<uint32_t>(length), kind);
}

// The function the feed thread hands each frame to; replaced only by tests, before a
// manager runs.
std::atomic<CVelaP2PPeerManager::FeedFunction> g_feedFunction{&FeedRtmpServer};

// "PeerIdleTimeout" in [Client] of TavMusic.ini: milliseconds without packets before a
// channel frees itself.
int32_t ReadIdleMs() {
    // A missing install folder, or a setting that converts to zero or less, falls back to
    // kDefaultIdleMs.
    const std::string folder = tav::InstallFolder();
    if (folder.empty()) return CVelaP2PPeerManager::kDefaultIdleMs;
    const int32_t ms = ToInt(ReadClientSetting("PeerIdleTimeout", ClientSettingsPath(folder)));
    return ms > 0 ? ms : CVelaP2PPeerManager::kDefaultIdleMs;
}

}  // namespace

void CVelaP2PPeerManager::SetFeedFunction(FeedFunction function) {
    // Null restores the RTMP server feed.
    g_feedFunction = function ? function : &FeedRtmpServer;
}

CVelaP2PPeerManager::CVelaP2PPeerManager() {
    for (int i = 0; i < kPoolRecords; ++i) {
        auto record = std::make_unique<PeerPacketRecord>();
        record->buffer = std::make_unique<uint8_t[]>(kRecordSize);
        record->capacity = kRecordSize;
        m_Pool.push_back(std::move(record));
    }
    TavLogText("Init Peer Manager");
}

// Stop joins every thread first, so no thread touches the lists while they are cleared.
// scoped_lock takes both locks without a fixed order.
CVelaP2PPeerManager::~CVelaP2PPeerManager() {
    Stop();
    {
        std::scoped_lock l(m_QueueLock, m_PoolLock);
        m_Queue.clear();
        m_Pool.clear();
    }
    TavLogText("Clear Peer Manager files");
}

// Accepted only on a stopped manager with a host and a loader. Without an audio library it returns
// before clearing m_bStopped, so frames are dropped and no feed thread runs. The fields set before
// that return keep their new values.
void CVelaP2PPeerManager::Init(const std::string& peerServer, int32_t peerPort, RtmpServerHost* host,
                               CVelaMusicLibsManager* loader, PeerFrameCallback onFrame) {
    if (!m_bStopped.load() || !host || !loader) return;
    m_strPeerServer = peerServer;
    m_nPeerPort = peerPort;
    m_pRtmpHost = host;
    m_pLoader = loader;
    m_pOnFrame = onFrame;
    std::optional<VelaMusicLibEntry> audio = loader->FirstAudio();
    if (!audio) return;
    m_pAudio = audio->TableAs<AudioFunctionTable>();
    m_nIdleMs = ReadIdleMs();
    m_bStopped = false;
    m_FeedThread = std::thread([this] { RtmpFeedLoop(); });
}

// A type already in use gets a switch order instead of a second channel. remoteIndex changes at
// once, while userId changes only when the channel thread runs the switch.
int CVelaP2PPeerManager::ConnectChannel(const std::string& userText, const std::string& roomId, int32_t type,
                                        int32_t remoteIndex) {
    if (static_cast<uint32_t>(type) > static_cast<uint32_t>(kMaxType)) {
        TavLogText("[P2PPeerManager][ConnectChannel]iType is error");
        return -1;
    }
    {
        std::lock_guard l(m_ChannelLock);
        for (auto& channel : m_Channels) {
            if (channel->type != type) continue;
            TavLogText("[P2PPeerManager][ConnectChannel] itype is using");
            channel->orders.push_back({PeerChannel::kSwitch, userText});
            channel->remoteIndex = remoteIndex;
            channel->event.Set();
            return 0;
        }
    }
    PeerChannel* channel = CreateChannel(userText, roomId, type, remoteIndex);
    if (!channel) return -1;
    // The channel thread is already waiting; the event wakes it to run the connect.
    std::lock_guard l(m_ChannelLock);
    channel->orders.push_back({PeerChannel::kConnect, {}});
    channel->event.Set();
    return 0;
}

// Each channel loads its own copy of the peer library. Room "R" with type 9 gives the channel name
// "R09"; snprintf cuts names longer than 299 characters. PeerInit receives the frame callback
// before the thread starts.
PeerChannel* CVelaP2PPeerManager::CreateChannel(const std::string& userText, const std::string& roomId, int32_t type,
                                                int32_t remoteIndex) {
    CVelaMusicLibsManager* loader = m_pLoader;
    if (!loader) return nullptr;
    std::optional<VelaMusicLibEntry> entry = loader->LoadLib(kVelaLibPeer);
    if (!entry) return nullptr;

    auto channel = std::make_unique<PeerChannel>();
    channel->roomId = roomId;
    char name[300];
    std::snprintf(name, sizeof name, "%s%02d", roomId.c_str(), type);
    channel->channelName = name;
    channel->userText = userText;
    channel->userId = ToInt(userText);
    channel->manager = this;
    channel->type = type;
    channel->remoteIndex = remoteIndex;
    channel->peer = *entry;
    channel->table = entry->TableAs<PeerFunctionTable>();
    channel->table->PeerInit(m_pOnFrame);

    PeerChannel* raw = channel.get();
    // Listed before the thread starts: the stop finds every thread through the lists.
    std::lock_guard l(m_ChannelLock);
    m_Channels.push_back(std::move(channel));
    raw->thread = std::thread([this, raw] { ChannelLoop(raw); });
    return raw;
}

// After a wake the thread drains every queued order. The lock is held only to pop one order, so
// orders added while one runs are handled in the same drain.
void CVelaP2PPeerManager::ChannelLoop(PeerChannel* channel) {
    tav::CrashReportThreadScope crashScope;
    const PeerFunctionTable* peer = channel->table;
    channel->idleStart = tav::TickCount();
    for (;;) {
        if (channel->event.Wait(kChannelWaitMs)) {
            for (;;) {
                PeerChannel::Order order;
                {
                    std::lock_guard l(m_ChannelLock);
                    if (channel->orders.empty()) break;
                    order = std::move(channel->orders.front());
                    channel->orders.pop_front();
                }
                switch (order.command) {
                case PeerChannel::kConnect: {
                    peer->PeerStart(channel->channelName.c_str(), m_strPeerServer.c_str(), m_nPeerPort);
                    {
                        // The peer starts at its default: a limit set before it started applies now.
                        std::lock_guard l(m_ChannelLock);
                        // m_nRateLimit is read under the lock, paired with SetOutRateLimitAll.
                        peer->PeerSetOutRateLimit(m_nRateLimit);
                    }
                    int32_t user = 0;
                    {
                        std::lock_guard l(m_ChannelLock);
                        user = channel->userId;
                    }
                    peer->PeerAddStream(user);
                    break;
                }
                case PeerChannel::kSwitch: {
                    // CloseUserFromType sends "0", so the stream moves to user 0.
                    int32_t oldUser = 0, newUser = ToInt(order.userText);
                    {
                        std::lock_guard l(m_ChannelLock);
                        oldUser = channel->userId;
                        channel->userId = newUser;
                    }
                    channel->userText = order.userText;
                    peer->PeerRemoveStream(oldUser);
                    peer->PeerAddStream(newUser);
                    break;
                }
                case PeerChannel::kFree: {
                    TavLog("peer temp free[%s]", channel->channelName.c_str());
                    // Ends the copy's delivery thread: no callback of it runs afterwards.
                    peer->PeerUninit();
                    if (m_pLoader) m_pLoader->UnloadLib(channel->peer.id);
                    // Records still queued under this user's key are returned to the pool.
                    PurgeQueue(ToInt(channel->userText));
                    {
                        // Published under the lock that every later channel open takes first.
                        std::lock_guard l(m_ChannelLock);
                        channel->ended = true;
                    }
                    // The thread ends here, but the PeerChannel stays in m_Released until Stop
                    // joins and destroys it.
                    return;
                }
                }
            }
        }
        // Any delivered packet restarts the idle timer.
        if (peer->PeerTakePacketCount() != 0) {
            channel->idleStart = tav::TickCount();
            continue;
        }
        // With m_nIdleMs at 5000, a channel that has gone more than 5 s without packets releases
        // itself.
        if (tav::TickCount() - channel->idleStart <= static_cast<uint32_t>(m_nIdleMs)) continue;
        TavLog("Release Peer time out [%d]", m_nIdleMs);
        ReleaseChannel(channel);
        // Restarting the timer keeps the thread from calling ReleaseChannel again on the next
        // pass. The free order waits with the event already set.
        channel->idleStart = tav::TickCount();
    }
}

// Only the first channel of the type is released, and the result is 0 even when none matches.
// Moving it to m_Released lets a new ConnectChannel for the type build a fresh channel while the
// old one frees itself.
int CVelaP2PPeerManager::ReleaseType(int32_t type) {
    TavLogText("[CVelaP2PPeerManager]ReleaseType");
    std::lock_guard l(m_ChannelLock);
    for (auto it = m_Channels.begin(); it != m_Channels.end(); ++it) {
        if ((*it)->type != type) continue;
        (*it)->orders.push_back({PeerChannel::kFree, {}});
        (*it)->event.Set();
        m_Released.splice(m_Released.end(), m_Channels, it);
        break;
    }
    return 0;
}

void CVelaP2PPeerManager::ReleaseChannel(PeerChannel* channel) {
    TavLogText("[CVelaP2PPeerManager]ReleaseType");
    std::lock_guard l(m_ChannelLock);
    for (auto it = m_Channels.begin(); it != m_Channels.end(); ++it) {
        if (it->get() != channel) continue;
        channel->orders.push_back({PeerChannel::kFree, {}});
        channel->event.Set();
        m_Released.splice(m_Released.end(), m_Channels, it);
        break;
    }
}

// Switches the type's channel to user "0" instead of freeing it, so its thread and library copy
// stay loaded.
void CVelaP2PPeerManager::CloseUserFromType(int32_t type) {
    TavLogText("[CVelaP2PPeerManager]CloseUserFromType");
    std::lock_guard l(m_ChannelLock);
    for (auto& channel : m_Channels) {
        if (channel->type != type) continue;
        channel->orders.push_back({PeerChannel::kSwitch, "0"});
        channel->event.Set();
        break;
    }
}

void CVelaP2PPeerManager::SetOutRateLimitAll(int32_t limit) {
    // Under the lock: a channel taken out of the list may be unloading its copy.
    std::lock_guard l(m_ChannelLock);
    // Kept for channels that connect later, which apply it in their connect order.
    m_nRateLimit = limit;
    for (auto& channel : m_Channels) channel->table->PeerSetOutRateLimit(limit);
}

int32_t CVelaP2PPeerManager::GetStreamingIndex(int32_t userId) {
    std::lock_guard l(m_ChannelLock);
    for (auto& channel : m_Channels)
        if (channel->userId == userId) return channel->remoteIndex;
    // Only active channels are searched; released ones give kNoSlot.
    return kNoSlot;
}

void CVelaP2PPeerManager::ForgetUserSlot(int32_t userId) {
    std::lock_guard l(m_ChannelLock);
    // Unlike GetStreamingIndex, this also clears released channels.
    for (auto* list : {&m_Channels, &m_Released})
        for (auto& channel : *list)
            if (channel->userId == userId) channel->remoteIndex = kNoSlot;
}

// Called from the peer libraries' delivery threads. Unknown kinds are dropped, and a zero-length
// frame is still queued.
void CVelaP2PPeerManager::DispatchPeerFrame(int32_t streamKey, int32_t kind, const uint8_t* frame, int32_t length) {
    if (m_bStopped.load()) {
        TavLogText("p2p close?!?!?!?");
        return;
    }
    if (!frame || length < 0) return;
    switch (kind) {
    case tav::kSubStreamFlvAggregate:
    case tav::kSubStreamRtmpRelay:
        QueueRtmpPacket(streamKey, frame, length, kind);
        break;
    case tav::kSubStreamAudio:
        // GetStreamingIndex takes m_ChannelLock on this delivery thread, which is why Stop joins
        // channels outside that lock.
        m_pAudio->RemoteFeed(GetStreamingIndex(streamKey), frame, length);
        break;
    default:
        break;
    }
}

// Reuses a pooled record or makes one, and replaces a buffer that is too small. A 6000-byte frame
// on a 4096-byte record gets a 6000-byte buffer, kept after the record returns to the pool. Length
// 0 gets a 1-byte buffer with capacity 0.
std::unique_ptr<PeerPacketRecord> CVelaP2PPeerManager::TakeRecord(int32_t length) {
    std::unique_ptr<PeerPacketRecord> record;
    {
        std::lock_guard l(m_PoolLock);
        if (!m_Pool.empty()) {
            record = std::move(m_Pool.front());
            m_Pool.pop_front();
        }
    }
    if (!record) record = std::make_unique<PeerPacketRecord>();
    if (!record->buffer || record->capacity < length) {
        record->buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(length > 0 ? length : 1));
        record->capacity = length;
    }
    return record;
}

void CVelaP2PPeerManager::ReturnRecord(std::unique_ptr<PeerPacketRecord> record) {
    std::lock_guard l(m_PoolLock);
    m_Pool.push_back(std::move(record));
}

void CVelaP2PPeerManager::QueueRtmpPacket(int32_t streamKey, const uint8_t* frame, int32_t length, int32_t kind) {
    // The frame is valid only during the callback, hence the copy.
    std::unique_ptr<PeerPacketRecord> record = TakeRecord(length);
    if (length > 0) std::memcpy(record->buffer.get(), frame, static_cast<size_t>(length));
    record->length = length;
    record->streamKey = streamKey;
    record->kind = kind;
    {
        std::lock_guard l(m_QueueLock);
        m_Queue.push_back(std::move(record));
    }
    // Ends the feed thread's idle wait, which would otherwise hold the frame up to 100 ms.
    m_FeedWake.Set();
}

// Takes the queue lock, then the pool lock, the same order Stop uses.
void CVelaP2PPeerManager::PurgeQueue(int32_t streamKey) {
    std::lock_guard q(m_QueueLock);
    for (auto it = m_Queue.begin(); it != m_Queue.end();) {
        if ((*it)->streamKey != streamKey) {
            ++it;
            continue;
        }
        std::lock_guard p(m_PoolLock);
        m_Pool.push_back(std::move(*it));
        it = m_Queue.erase(it);
    }
}

// Feeds one record per pass, keyed by the decimal text of streamKey, so 1234 becomes "1234". The
// record goes back to the pool only after the feed call returns.
void CVelaP2PPeerManager::RtmpFeedLoop() {
    tav::CrashReportThreadScope crashScope;
    while (!m_bStopped.load()) {
        std::unique_ptr<PeerPacketRecord> record;
        {
            std::lock_guard l(m_QueueLock);
            if (!m_Queue.empty()) {
                record = std::move(m_Queue.front());
                m_Queue.pop_front();
            }
        }
        if (!record) {
            m_FeedWake.Wait(kFeedIdleMs);
            continue;
        }
        char key[16];
        std::snprintf(key, sizeof key, "%d", record->streamKey);
        g_feedFunction.load()(m_pRtmpHost, key, record->buffer.get(), record->length, record->kind);
        ReturnRecord(std::move(record));
    }
}

void CVelaP2PPeerManager::Stop() {
    // Frames are dropped from now on. Channels opened on a manager that never ran are
    // reclaimed too.
    m_bStopped = true;
    // Taken out under the lock and joined after it: a channel thread may be idling out into
    // ReleaseChannel, and a copy's PeerUninit waits for a delivery thread that may be waiting
    // for the lock in GetStreamingIndex.
    std::list<std::unique_ptr<PeerChannel>> channels;
    {
        std::lock_guard l(m_ChannelLock);
        // Both lists are taken, so channels already released are joined too.
        channels.splice(channels.end(), m_Channels);
        channels.splice(channels.end(), m_Released);
        for (auto& channel : channels) {
            channel->orders.push_back({PeerChannel::kFree, {}});
            channel->event.Set();
        }
    }
    for (auto& channel : channels)
        if (channel->thread.joinable()) channel->thread.join();
    // Destroyed only after every thread has been joined.
    channels.clear();
    {
        std::lock_guard q(m_QueueLock);
        std::lock_guard p(m_PoolLock);
        for (auto& record : m_Queue) m_Pool.push_back(std::move(record));
        m_Queue.clear();
    }
    // Wakes the feed thread so it sees m_bStopped without waiting out its 100 ms idle wait.
    m_FeedWake.Set();
    if (m_FeedThread.joinable()) m_FeedThread.join();
}

// A record being filled or fed at this moment is in neither list, so it is not counted.
size_t CVelaP2PPeerManager::RecordCount() {
    std::scoped_lock l(m_QueueLock, m_PoolLock);
    return m_Queue.size() + m_Pool.size();
}

// 4096 after construction; a larger value shows that some frame enlarged a record.
int32_t CVelaP2PPeerManager::LargestRecordCapacity() {
    std::scoped_lock l(m_QueueLock, m_PoolLock);
    int32_t largest = 0;
    for (auto* list : {&m_Queue, &m_Pool})
        for (auto& record : *list) largest = std::max(largest, record->capacity);
    return largest;
}
