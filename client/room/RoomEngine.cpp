#include "client/room/RoomEngine.h"

#include <QMessageBox>
#include <QString>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "client/app/VelaTavBaseLog.h"
#include "client/room/FlashView.h"
#include "client/room/VelaP2PPeerManager.h"
#include "client/rtmp/VelaIOCPS.h"
#include "platform/DuetLink.h"
#include "platform/Process.h"
#include "tav/AudioFunctionTable.h"
#include "tav/SeedFunctionTable.h"
#include "tav/TapServerFunctionTable.h"

namespace {

constexpr int kFirstFeedPort = 19999;
constexpr int kFeedPortCount = 10;
constexpr int kSendBufferSize = 10240;
constexpr int kSeedTries = 3;
constexpr uint8_t kAudioStream = 9;
constexpr uint8_t kSeedFlag = 10;

int ToInt(const std::string& text) {
    int value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

void ShowMessageBox(CFlashView& view, const std::string& text) {
    auto& f = GetRoomFactories();
    if (f.messageBox) {
        f.messageBox(&view, text);
        return;
    }
    QMessageBox::warning(&view, QString::fromUtf8(CFlashView::kFrameTitle), QString::fromStdString(text),
                         QMessageBox::Ok);
}

}  // namespace

CRoomEngine::CRoomEngine(CFlashView& view)
    : view_(view), m_pLibsManager(std::make_unique<CVelaMusicLibsManager>()) {
    m_strPlayFolder = tav::InstallFolder() + "/Music2/Play/";
    std::error_code ec;
    std::filesystem::create_directories(m_strPlayFolder, ec);
}

CRoomEngine::~CRoomEngine() {
    if (Started() || seed_ || m_ProgressThread.joinable() || m_SendThread.joinable()) OnKaraokeRoomOut();
    // A session joined after the room stopped still calls back into this engine.
    CloseDuetSession();
}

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

std::optional<std::pair<int, int>> CRoomEngine::OnKaraokeRoomIn() {
    if (Started()) {
        // The room's threads still call these libraries: nothing is unloaded or restarted.
        TavLog("OnKaraokeRoomIn: the room is already started, call ignored");
        return std::nullopt;
    }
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
    m_pPeerManager->Init(view_.m_strPeerIP, ToInt(view_.m_strPeerPort), m_pRtmpHost.get(), m_pLibsManager.get());

    AudioFunctionTable* audio = Audio();
    audio->AudioInit(this);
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
    m_pPeerManager.reset();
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
    if (TapServerFunctionTable* feed = Feed()) feed->FeedStop();
    UnloadEntry(feed_);
}

void CRoomEngine::MicrophoneOpen(int streamingIndex) {
    if (m_bMicOpen || m_bInMicOpen) {
        TavLogText("ERROR:microphone is be opened");
        return;
    }
    m_bInMicOpen = true;
    if (OnKaraokePlayerStart(streamingIndex) != 0) TavLogText("ERROR:reg P2P channel failed");
    m_bInMicOpen = false;

    if (AudioFunctionTable* audio = Audio()) {
        audio->MicStart();
        audio->MicUnmute();
        const int source = m_nDuetRemoteIndex.load();
        audio->RecordStart(source);
        TavLog("Mixer Start %d", source);
        m_pSendStop = std::make_unique<tav::AutoResetEvent>();
        m_SendEnded.Reset();
        m_SendThread = std::thread([this] { MicSendLoop(); });
        TavLogText("send thread begin");
    }
    m_bMicOpen = true;
    TavLogText("microphone is opened");
}

void CRoomEngine::StopSendThread() {
    if (!m_SendThread.joinable()) return;
    m_pSendStop->Set();
    // Every call of the loop returns at once, so this is a safety net; the thread is
    // joined in any case before anything it calls can be unloaded.
    if (!m_SendEnded.Wait(1000)) TavLogText("send thread did not end within 1000 ms, waiting for it");
    m_SendThread.join();
    m_pSendStop.reset();
}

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

void CRoomEngine::StopSeedClient() {
    SeedFunctionTable* seed = Seed();
    if (!seed) return;
    const std::string user = std::to_string(view_.m_nUserID);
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
        std::snprintf(id, sizeof id, "%s%02d", view_.m_strRoomID.c_str(), index);
        m_strSeedID = id;
        StopSeedClient();
        seed_ = m_pLibsManager->LoadLib(kVelaLibSeed);
        if (SeedFunctionTable* seed = Seed()) {
            bool connected = false;
            std::string error;
            for (int i = 0; i < kSeedTries && !connected; ++i) {
                connected = seed->SeedStart(view_.m_strSeedIP.c_str(), ToInt(view_.m_strSeedPort), m_strSeedID.c_str(),
                                            static_cast<uint32_t>(view_.m_nUserID));
                if (connected) break;
                const char* text = seed->SeedLastError();
                error = text ? text : "";
                TavLog("OnKaraokePlayerStart:P2PSeed[%s]", error.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
            if (!connected) {
                // Unloaded before the box: its message loop may deliver a room leave.
                seed->SeedStop();
                UnloadEntry(seed_);
                ShowMessageBox(view_,
                               "网络连接异常：无法正常连接到演唱服务器\r\n建议退出房间，关闭其他网络下载软件，然后重新进入房间\r\n"
                               "详细错误信息[" +
                                   error + "]");
                return -1;
            }
            m_pSendSeed = seed;
            if (m_pRtmpHost) SetStreamDataSink(m_pRtmpHost.get(), std::to_string(view_.m_nUserID), seed);
            TavLog("OnKaraokePlayerStart:P2PSeed RegChannel Successful[%s][%u]", m_strSeedID.c_str(),
                   static_cast<uint32_t>(view_.m_nUserID));
        }
    }
    std::atomic_ref<int32_t>(m_nMusicPosition).store(0, std::memory_order_relaxed);
    StartProgressThread();
    return 0;
}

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

void CRoomEngine::MicSendLoop() {
    AudioFunctionTable* audio = Audio();
    std::vector<uint8_t> buffer(kSendBufferSize);
    const int duetRoomId = DuetRoomId();
    while (!m_pSendStop->Wait(100)) {
        const int32_t n = audio->RecordReadPacket(buffer.data(), kSendBufferSize);
        if (n <= 0) continue;
        if (m_nDuetMode.load() != 0) {
            // Never blocks: a full queue drops the packet.
            SendData(duetRoomId, reinterpret_cast<const char*>(buffer.data()), n);
            continue;
        }
        if (SeedFunctionTable* seed = m_pSendSeed.load()) seed->SeedSendData(buffer.data(), n, kAudioStream, kSeedFlag);
    }
    m_SendEnded.Set();
}

tav::ProgressMessage CRoomEngine::ReadMeters() const {
    tav::ProgressMessage m;
    m.note = std::atomic_ref<float>(const_cast<float&>(m_fNote)).load(std::memory_order_relaxed);
    m.level = std::atomic_ref<int32_t>(const_cast<int32_t&>(m_nLevel)).load(std::memory_order_relaxed);
    m.position = std::atomic_ref<int32_t>(const_cast<int32_t&>(m_nMusicPosition)).load(std::memory_order_relaxed);
    return m;
}

void CRoomEngine::ProgressSendLoop(TapServerFunctionTable* feed, SeedFunctionTable* seed) {
    int32_t accepted = 0;
    while (!m_bProgressStop.load()) {
        if (seed) {
            uint32_t rate = 0;
            seed->SeedGetStats(&accepted, &rate);
        }
        tav::ProgressMessage m = ReadMeters();
        m.accepted = accepted;
        if (m.position < 0) TavLog("Music Is end[%d]", m.position);
        // Without a feed server (no room started) there is no one to send to.
        if (feed) {
            const std::string record = tav::EncodeProgressMessage(m);
            feed->FeedSend(record.data(), static_cast<int32_t>(record.size()), false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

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

int SendMusicEndProgress() {
    CFlashView* view = g_pFlashView.load();
    if (!view) return 1;
    if (auto* engine = dynamic_cast<CRoomEngine*>(view->Engine())) engine->SendMusicEndProgress();
    return 1;
}
