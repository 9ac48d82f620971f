// The duet glue: the three duet calls of the movie, and the duet session's callbacks, which
// run on the session's I/O thread.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/room/RoomEngine.h"
#include "platform/DuetLink.h"
#include "platform/Process.h"
#include "tav/AudioFunctionTable.h"

namespace {

constexpr int kJoinWaitMs = 5000;
constexpr uint8_t kSystemError = 8;
constexpr size_t kMaxAddressChars = 35;
constexpr size_t kMaxKeyBytes = 255;

// The join's answer: the request callback records the code for the join being waited for.
// A generation, not an event that is replaced at each join, so that a late signal from the
// session's thread never meets a freed or a new join's event.
std::mutex g_joinLock;
std::condition_variable g_joinAnswered;
uint64_t g_joinGeneration = 0;
uint64_t g_answerGeneration = 0;
uint8_t g_lastRequestCode = kSystemError;

const char* RequestText(uint8_t code) {
    switch (code) {
    case 0: return "成功可以开始";
    case 1: return "成功等待对方加入";
    case 2: return "合唱key已经存在";
    case 3: return "合唱key验证不过";
    case 8: return "系统错误";
    default: return "未知错误";
    }
}

const char* CloseText(uint8_t code) {
    switch (code) {
    case 1: return "演唱结束";
    case 2: return "对方断开连接";
    default: return "未知错误";
    }
}

size_t Utf8Chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The role the movie passes as a number: master when it reads as 1 ("1", "1.0").
bool IsMasterRole(const std::string& text) {
    double value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() && value == 1.0;
}

}  // namespace

struct DuetCallbacks {
    static void OnChorusRequest(uint8_t code) {
        {
            std::lock_guard lock(g_joinLock);
            g_lastRequestCode = code;
            g_answerGeneration = g_joinGeneration;
        }
        g_joinAnswered.notify_all();
        TavLog("[CHORUS][%s]", RequestText(code));
    }

    static void OnChorusClose(uint8_t code) {
        TavLog("[CHORUS][%s]", CloseText(code));
        // The end record reads the seed and feed entries, which the user-interface thread
        // loads and unloads: it is sent there. The session lives as long as its view, which
        // drops the task if it goes first.
        if (CRoomEngine* engine = g_pRoomSession.load())
            engine->listener_.PostRoomTask([engine] { engine->SendMusicEndProgress(); });
    }

    static void OnChorusRecv(const char* data, int size) {
        CRoomEngine* engine = g_pRoomSession.load();
        if (!engine) return;
        // Without a slot the audio engine would refuse the packet (index -1).
        AudioFunctionTable* audio = engine->m_pDuetAudio.load();
        const int index = engine->m_nDuetRemoteIndex.load();
        if (audio && index >= 0) audio->RemoteFeed(index, data, size);
    }
};

int CRoomEngine::DuetRoomId() const { return ToInt(room_.roomId); }

int CRoomEngine::SendDuetJoin(bool master, const std::string& key, uint64_t* generation) {
    m_nDuetMode = master ? 1 : 0;
    const std::string ini = ClientSettingsPath(tav::InstallFolder());
    std::string address = ReadClientSetting("ChorusIP", ini);
    if (Utf8Chars(address) > kMaxAddressChars) address.clear();
    const int port = ToInt(ReadClientSetting("ChorusPort", ini));
    Q507_ChorusSessionOpen(address.c_str(), port);
    SetOnRequestFun(&DuetCallbacks::OnChorusRequest);
    SetOnCloseFun(&DuetCallbacks::OnChorusClose);
    SetOnRecvFun(&DuetCallbacks::OnChorusRecv);
    {
        // After the open: a session it closed can no longer answer.
        std::lock_guard lock(g_joinLock);
        *generation = ++g_joinGeneration;
    }
    const std::string sent = key.size() > kMaxKeyBytes ? std::string() : key;
    return SendJoinRequest(m_nDuetMode.load(), DuetRoomId(), sent.c_str()) < 0 ? -1 : 0;
}

int CRoomEngine::JoinDuet(bool master, const std::string& key) {
    uint64_t generation = 0;
    if (SendDuetJoin(master, key, &generation) != 0) return kSystemError;
    std::unique_lock lock(g_joinLock);
    if (!g_joinAnswered.wait_for(lock, std::chrono::milliseconds(kJoinWaitMs),
                                 [&] { return g_answerGeneration == generation; }))
        return kSystemError;
    return g_lastRequestCode;
}

void CRoomEngine::BeginDuetPlay(const std::string& role, const std::string&) {
    AudioFunctionTable* audio = Audio();
    if (!audio) return;
    if (IsMasterRole(role)) {
        m_nDuetListener = 0;
        m_nDuetMode = 1;
        m_nDuetRemoteIndex = -1;
        return;
    }
    m_nDuetListener = 1;
    m_nDuetMode = 0;
    int32_t index = -1;
    audio->RemoteOpen(&index);
    m_nDuetRemoteIndex = index;
    m_pDuetAudio = audio;
}

void CRoomEngine::ReleaseDuetSlot() {
    const int index = m_nDuetRemoteIndex.load();
    // The feed stops before the slot closes.
    m_pDuetAudio = nullptr;
    if (AudioFunctionTable* audio = Audio(); audio && index >= 0 && index <= 7) audio->RemoteClose(index);
    m_nDuetRemoteIndex = -1;
    SendClose(DuetRoomId());
    CloseDuetSession();
}

void CRoomEngine::CloseDuetSession() {
    // Afterwards no callback runs: the engine may go.
    Q507_ChorusSessionClose();
    m_pDuetAudio = nullptr;
}
