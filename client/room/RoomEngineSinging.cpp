// Singing: the microphone, the seed upload of the user's voice and video, and the send and
// progress threads.
#include <chrono>
#include <cstdio>
#include <vector>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/room/RoomEngine.h"
#include "client/room/VelaP2PPeerManager.h"
#include "client/rtmp/VelaIOCPS.h"
#include "platform/DuetLink.h"
#include "tav/AudioFunctionTable.h"
#include "tav/SeedFunctionTable.h"
#include "tav/TapServerFunctionTable.h"

namespace {

constexpr int kSendBufferSize = 10240;
constexpr int kSeedTries = 3;
constexpr uint8_t kAudioStream = 9;
constexpr uint8_t kSeedFlag = 10;

}  // namespace

// m_bInMicOpen covers the time spent inside OnKaraokePlayerStart, whose warning box runs a message
// loop. A second open that arrives during that loop is refused, just like an open on a microphone
// that is already open. A failed seed registration is only logged, and the microphone still
// starts.
void CRoomEngine::MicrophoneOpen(int streamingIndex) {
    if (m_bMicOpen || m_bInMicOpen) {
        TavLogText("ERROR:microphone is be opened");
        return;
    }
    m_bInMicOpen = true;
    if (OnKaraokePlayerStart(streamingIndex) != 0) TavLogText("ERROR:reg P2P channel failed");
    m_bInMicOpen = false;

    // Without the audio engine nothing is recorded and no send thread starts, yet m_bMicOpen is
    // still set below.
    if (AudioFunctionTable* audio = Audio()) {
        audio->MicStart();
        audio->MicUnmute();
        // The recording source is read once at open, so a later change of m_nDuetRemoteIndex takes
        // effect only after the next open.
        const int source = m_nDuetRemoteIndex.load();
        audio->RecordStart(source);
        TavLog("Mixer Start %d", source);
        // Each open makes a fresh stop event. m_SendEnded is reset before the thread starts so
        // that the previous thread's Set cannot end the next StopSendThread wait early.
        m_pSendStop = std::make_unique<tav::AutoResetEvent>();
        m_SendEnded.Reset();
        m_SendThread = std::thread([this] { MicSendLoop(); });
        TavLogText("send thread begin");
    }
    m_bMicOpen = true;
    TavLogText("microphone is opened");
}

// Does nothing when no send thread runs. The 1000 ms wait only decides whether to log; the join
// that follows always waits for the thread.
void CRoomEngine::StopSendThread() {
    if (!m_SendThread.joinable()) return;
    m_pSendStop->Set();
    // Every call of the loop returns at once, so this is a safety net; the thread is
    // joined in any case before anything it calls can be unloaded.
    if (!m_SendEnded.Wait(1000)) TavLogText("send thread did not end within 1000 ms, waiting for it");
    m_SendThread.join();
    // The event is dropped only after the join, because the loop waits on m_pSendStop on every
    // pass.
    m_pSendStop.reset();
}

// The send thread is stopped before RecordStop, so no RecordReadPacket call runs once recording
// stops. OnKaraokePlayerStop then ends the progress thread and the seed client.
void CRoomEngine::MicrophoneClose() {
    AudioFunctionTable* audio = Audio();
    if (!audio) return;
    if (!m_bMicOpen) {
        TavLogText("ERROR:microphone is be closed");
        return;
    }
    m_bMicOpen = false;
    StopSendThread();
    audio->RecordStop();
    m_nDuetListener = 0;
    m_nDuetMode = 0;
    audio->MicStop();
    OnKaraokePlayerStop();
    TavLogText("microphone is close");
}

// Does nothing when no seed library is loaded. m_pSendSeed is cleared before SeedStop and the
// unload, so the send thread's later passes find no seed and skip the seed send.
void CRoomEngine::StopSeedClient() {
    SeedFunctionTable* seed = Seed();
    if (!seed) return;
    const std::string user = std::to_string(room_.userId);
    if (m_pRtmpHost) {
        // The sink first: a later publish under the name must not call into the unloaded library.
        SetStreamDataSink(m_pRtmpHost.get(), user, nullptr);
        CloseNetInStreamConn(m_pRtmpHost.get(), user);
    }
    m_pSendSeed = nullptr;
    seed->SeedSendInfo();
    seed->SeedStop();
    UnloadEntry(seed_);
}

// Only indexes 8 to 16 register a seed channel. Any other index just resets the position and
// starts the progress thread. The result is -1 only when the seed library loaded but every
// SeedStart failed; it is 0 in all other cases, including when the library does not load.
int CRoomEngine::OnKaraokePlayerStart(int index) {
    if (index >= 8 && index <= 16) {
        if (m_pPeerManager) {
            // The position's own channels go; the others send little while the user sings.
            if (index == 8) {
                m_pPeerManager->ReleaseType(8);
            } else if (index == 9 || index == 10) {
                m_pPeerManager->ReleaseType(9);
                m_pPeerManager->ReleaseType(10);
            }
            m_pPeerManager->SetOutRateLimitAll(8);
        }
        char id[128];
        // The two-digit suffix keeps ids the same length: room "R" with index 9 gives "R09", the
        // same name CreateChannel builds for peer type 9.
        std::snprintf(id, sizeof id, "%s%02d", room_.roomId.c_str(), index);
        m_strSeedID = id;
        // Any earlier seed client is stopped and unloaded before a new copy loads into seed_.
        StopSeedClient();
        seed_ = m_pLibsManager->LoadLib(kVelaLibSeed);
        if (SeedFunctionTable* seed = Seed()) {
            bool connected = false;
            std::string error;
            // Up to kSeedTries attempts. A failure, even the last one, sleeps 1000 ms, so three
            // failures cost about 3 s plus the SeedStart calls.
            for (int i = 0; i < kSeedTries && !connected; ++i) {
                connected = seed->SeedStart(room_.seedIP.c_str(), ToInt(room_.seedPort), m_strSeedID.c_str(),
                                            static_cast<uint32_t>(room_.userId));
                if (connected) break;
                const char* text = seed->SeedLastError();
                // A null error text becomes an empty string, so the warning can still be built.
                error = text ? text : "";
                TavLog("OnKaraokePlayerStart:P2PSeed[%s]", error.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
            if (!connected) {
                // Unloaded before the box: its message loop may deliver a room leave.
                seed->SeedStop();
                UnloadEntry(seed_);
                listener_.ShowRoomWarning(
                    "网络连接异常：无法正常连接到演唱服务器\r\n建议退出房间，关闭其他网络下载软件，然后重新进入房间\r\n"
                    "详细错误信息[" +
                    error + "]");
                return -1;
            }
            // Published only after a successful start; the send thread picks it up on its next
            // packet.
            m_pSendSeed = seed;
            if (m_pRtmpHost) SetStreamDataSink(m_pRtmpHost.get(), std::to_string(room_.userId), seed);
            TavLog("OnKaraokePlayerStart:P2PSeed RegChannel Successful[%s][%u]", m_strSeedID.c_str(),
                   static_cast<uint32_t>(room_.userId));
        }
    }
    // Reset before the progress thread starts, so its first messages do not carry the previous
    // song's negative end position.
    std::atomic_ref<int32_t>(m_nMusicPosition).store(0, std::memory_order_relaxed);
    // If a progress thread is already running, it keeps the feed and seed tables it captured when
    // it started.
    StartProgressThread();
    return 0;
}

// The progress thread is joined before StopSeedClient unloads the seed library, because the thread
// calls the seed table it captured at start.
void CRoomEngine::OnKaraokePlayerStop() {
    if (m_ProgressThread.joinable()) {
        m_bProgressStop = true;
        m_ProgressThread.join();
    }
    StopSeedClient();
    if (m_pPeerManager) m_pPeerManager->SetOutRateLimitAll(CVelaP2PPeerManager::kDefaultRateLimit);
}

void CRoomEngine::StartProgressThread() {
    if (m_ProgressThread.joinable()) return;
    m_bProgressStop = false;
    // The tables as they are now: a room started later does not change this thread's.
    m_ProgressThread = std::thread([this, feed = Feed(), seed = m_pSendSeed.load()] { ProgressSendLoop(feed, seed); });
}

// The audio table and the duet room are read once at thread start. Each pass first waits up to 100
// ms for the stop event, so at most one packet is read per 100 ms.
void CRoomEngine::MicSendLoop() {
    AudioFunctionTable* audio = Audio();
    std::vector<uint8_t> buffer(kSendBufferSize);
    const int duetRoomId = DuetRoomId();
    while (!m_pSendStop->Wait(100)) {
        const int32_t n = audio->RecordReadPacket(buffer.data(), kSendBufferSize);
        if (n <= 0) continue;
        // In duet mode packets go only to the duet room, never to the seed.
        if (m_nDuetMode.load() != 0) {
            // Never blocks: a full queue drops the packet.
            SendData(duetRoomId, reinterpret_cast<const char*>(buffer.data()), n);
            continue;
        }
        if (SeedFunctionTable* seed = m_pSendSeed.load()) seed->SeedSendData(buffer.data(), n, kAudioStream, kSeedFlag);
    }
    // Signals StopSendThread that the loop has returned.
    m_SendEnded.Set();
}

// The three meters are written by other threads and read with separate relaxed loads, so together
// they are not one consistent snapshot.
tav::ProgressMessage CRoomEngine::ReadMeters() const {
    tav::ProgressMessage m;
    m.note = std::atomic_ref<float>(const_cast<float&>(m_fNote)).load(std::memory_order_relaxed);
    m.level = std::atomic_ref<int32_t>(const_cast<int32_t&>(m_nLevel)).load(std::memory_order_relaxed);
    m.position = std::atomic_ref<int32_t>(const_cast<int32_t&>(m_nMusicPosition)).load(std::memory_order_relaxed);
    return m;
}

void CRoomEngine::ProgressSendLoop(TapServerFunctionTable* feed, SeedFunctionTable* seed) {
    int32_t accepted = 0;
    // About every 10 ms, plus the time of the calls: refresh the accepted count, read the meters
    // and send one record. Without a seed, accepted stays 0.
    while (!m_bProgressStop.load()) {
        if (seed) {
            uint32_t rate = 0;
            seed->SeedGetStats(&accepted, &rate);
        }
        tav::ProgressMessage m = ReadMeters();
        m.accepted = accepted;
        // Logged on every pass while the position stays negative.
        if (m.position < 0) TavLog("Music Is end[%d]", m.position);
        // Without a feed server (no room started) there is no one to send to.
        if (feed) {
            const std::string record = tav::EncodeProgressMessage(m);
            feed->FeedSend(record.data(), static_cast<int32_t>(record.size()), false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Acts only while no progress thread runs. It sends one record with position -2 through the
// current Seed() and Feed() tables rather than captured ones, and always returns 1.
int CRoomEngine::SendMusicEndProgress() {
    if (!m_bProgressStop.load()) return 1;  // the running thread reports the end itself
    tav::ProgressMessage m = ReadMeters();
    m.position = -2;
    if (SeedFunctionTable* seed = Seed()) {
        uint32_t rate = 0;
        seed->SeedGetStats(&m.accepted, &rate);
    }
    if (TapServerFunctionTable* feed = Feed()) {
        const std::string record = tav::EncodeProgressMessage(m);
        feed->FeedSend(record.data(), static_cast<int32_t>(record.size()), false);
    }
    return 1;
}
