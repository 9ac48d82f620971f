/*
 * Starts and stops the room. OnKaraokeRoomIn loads the feed-server and audio libraries, opens the
 * feed on the first free port from 19999, and creates the local RTMP server and the peer manager.
 * It then hands the audio engine pointers to this engine's meter fields. A failed step goes
 * through FailRoomStart, which unloads what was loaded so a later call can start again.
 * OnKaraokeRoomOut undoes the start, peer manager first. g_pRoomSession lets the peer library's
 * frame callback, which has no context argument, reach the engine, and m_pFrameRoute is the
 * manager that callback may use.
 */
#include "client/room/RoomEngine.h"

#include <filesystem>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/room/VelaP2PPeerManager.h"
#include "client/rtmp/VelaIOCPS.h"
#include "platform/Process.h"
#include "tav/AudioFunctionTable.h"
#include "tav/SeedFunctionTable.h"
#include "tav/TapServerFunctionTable.h"

namespace {

// Ports 19999 through 20008 are tried in turn; when none starts, the feed port stays 0.
constexpr int kFirstFeedPort = 19999;
constexpr int kFeedPortCount = 10;

}  // namespace

std::atomic<CRoomEngine*> g_pRoomSession{nullptr};

void OnPeerMessage(int32_t streamKey, int32_t subStream, uint32_t, const uint8_t* frame, int32_t bytesReceived,
                   int32_t) {
    // Both loads are atomic. A frame that arrives with no engine, or after the route is cleared,
    // is dropped.
    CRoomEngine* session = g_pRoomSession.load();
    if (!session) return;
    if (CVelaP2PPeerManager* manager = session->m_pFrameRoute.load())
        manager->DispatchPeerFrame(streamKey, subStream, frame, bytesReceived);
}

CRoomEngine::CRoomEngine(IRoomListener& listener)
    : listener_(listener), m_pLibsManager(std::make_unique<CVelaMusicLibsManager>()) {
    m_strPlayFolder = tav::InstallFolder() + "/Music2/Play/";
    std::error_code ec;
    std::filesystem::create_directories(m_strPlayFolder, ec);
    g_pRoomSession = this;
}

CRoomEngine::~CRoomEngine() {
    // Any sign of a running room gets the full stop before the duet session closes, including a
    // seed client or a thread left behind.
    if (Started() || seed_ || m_ProgressThread.joinable() || m_SendThread.joinable()) OnKaraokeRoomOut();
    // A session joined after the room stopped still calls back into this engine.
    CloseDuetSession();
    CRoomEngine* self = this;
    // Cleared only while it still points here, so a newer engine that replaced it keeps its
    // registration.
    g_pRoomSession.compare_exchange_strong(self, nullptr);
}

// Any one of the three means libraries or the server are in use, and OnKaraokeRoomIn then refuses
// to run again.
bool CRoomEngine::Started() const { return feed_ || audio_ || m_pRtmpHost; }

AudioFunctionTable* CRoomEngine::Audio() const { return audio_ ? audio_->TableAs<AudioFunctionTable>() : nullptr; }
TapServerFunctionTable* CRoomEngine::Feed() const {
    return feed_ ? feed_->TableAs<TapServerFunctionTable>() : nullptr;
}
SeedFunctionTable* CRoomEngine::Seed() const { return seed_ ? seed_->TableAs<SeedFunctionTable>() : nullptr; }

void CRoomEngine::UnloadEntry(std::optional<VelaMusicLibEntry>& entry) {
    if (!entry) return;
    m_pLibsManager->UnloadLib(entry->id);
    entry.reset();
}

std::optional<std::pair<int, int>> CRoomEngine::OnKaraokeRoomIn(const RoomParams& room) {
    if (Started()) {
        // The room's threads still call these libraries: nothing is unloaded or restarted.
        TavLog("OnKaraokeRoomIn: the room is already started, call ignored");
        return std::nullopt;
    }
    room_ = room;
    m_nDuetRemoteIndex = -1;
    feed_ = m_pLibsManager->LoadLib(kVelaLibTapServer);
    if (!feed_) {
        FailRoomStart("load TapServer", false);
        return std::nullopt;
    }
    audio_ = m_pLibsManager->LoadLib(kVelaLibAudio);
    if (!audio_) {
        FailRoomStart("load VelaAudio", false);
        return std::nullopt;
    }

    TavLogText("Start FCS Service");
    m_nFeedPort = 0;
    TapServerFunctionTable* feed = Feed();
    // Each failed start is followed by FeedStop, so the next port begins from a stopped server. If
    // 19999 and 20000 refuse, the feed ends on 20001.
    for (int port = kFirstFeedPort; port < kFirstFeedPort + kFeedPortCount; ++port) {
        if (feed->FeedStart(port) == 0) {
            m_nFeedPort = port;
            break;
        }
        feed->FeedStop();
    }

    TavLogText("Staring Rtmp Service");
    if (m_pRtmpHost) {
        TavLogText("Staring Rtmp Service failed[exsiting]");
        FailRoomStart("start Rtmp", true);
        return std::nullopt;
    }
    m_pRtmpHost = std::make_unique<RtmpServerHost>();
    CreateRtmpServer(m_pRtmpHost.get(), m_strPlayFolder, nullptr);
    ControlRtmpServer(m_pRtmpHost.get(), 0);

    m_pPeerManager = std::make_unique<CVelaP2PPeerManager>();
    // Published for OnPeerMessage, which reads this atomic from the copies' threads instead of
    // m_pPeerManager.
    m_pFrameRoute = m_pPeerManager.get();
    m_pPeerManager->Init(room_.peerIP, ToInt(room_.peerPort), m_pRtmpHost.get(), m_pLibsManager.get(),
                         &OnPeerMessage);

    AudioFunctionTable* audio = Audio();
    audio->AudioInit(this);
    // The engine writes the position, note and level into members of this object, so they stay
    // valid for as long as the audio library is loaded here.
    audio->MusicSetPositionOutput(&m_nMusicPosition);
    audio->RecordSetMeterOutputs(&m_fNote, &m_nLevel);

    // A server that found no free port has none open: the movie must not connect to it.
    const int rtmpPort = m_pRtmpHost->state == 2 ? m_pRtmpHost->port : 0;
    m_bMicOpen = false;
    TavLogText("OnKaraokeRoomIn successful");
    return std::make_pair(m_nFeedPort, rtmpPort);
}

void CRoomEngine::FailRoomStart(const char* step, bool feedStarted) {
    TavLog("OnKaraokeRoomIn failed[%s]", step);
    StopRtmpServer();
    // feedStarted is passed true only for failures after the port loop, when FeedStart may have
    // opened a port.
    if (feedStarted && Feed()) Feed()->FeedStop();
    UnloadEntry(audio_);
    UnloadEntry(feed_);
    TavLogText("OnKaraokeRoomIn successful");
}

void CRoomEngine::StopRtmpServer() {
    if (!m_pRtmpHost) return;
    TavLogText("Close Rtmp");
    DestroyRtmpServer(m_pRtmpHost.get());
    m_pRtmpHost.reset();
}

void CRoomEngine::OnKaraokeRoomOut() {
    // Whether or not a duet was joined; afterwards no duet callback runs.
    CloseDuetSession();
    // The peer channels' threads call the RTMP server and the audio engine: gone first.
    // Until its copies are unloaded their frames still reach the manager.
    m_pPeerManager.reset();
    m_pFrameRoute = nullptr;
    if (audio_) MicrophoneClose();
    CloseMv();
    StopRtmpServer();

    TavLogText("Stop Audio");
    if (AudioFunctionTable* audio = Audio()) {
        audio->PlaylistClear();
        audio->MusicClose();
        audio->MicStop();
        audio->AudioUninit();
    }
    UnloadEntry(audio_);

    OnKaraokePlayerStop();

    TavLogText("Stop FCS");
    // Runs after OnKaraokePlayerStop, because the progress thread works with the feed table it was
    // given when it started.
    if (TapServerFunctionTable* feed = Feed()) feed->FeedStop();
    UnloadEntry(feed_);
}
