// The room's songs, MV, volumes, monitor and remote users.
#include <algorithm>
#include <chrono>
#include <exception>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/room/RoomEngine.h"
#include "client/room/VelaP2PPeerManager.h"
#include "client/rtmp/VelaIOCPS.h"
#include "platform/CrashReport.h"
#include "platform/Q507Zip.h"
#include "tav/AudioFunctionTable.h"

namespace {

constexpr int kMvPaceMs = 100;
// The slot value 255, recorded for a user who has no remote slot.
constexpr int kNoSlot = CVelaP2PPeerManager::kNoSlot;

}  // namespace

void CRoomEngine::StopMusic() {
    if (AudioFunctionTable* audio = Audio()) audio->MusicClose();
}

std::string CRoomEngine::PrepareMusic(const std::string& archive) {
    // Reset before unpacking, so the progress and MV threads read 0 rather than the last song's
    // position. The relaxed atomic_ref store matches the timer thread's writes.
    std::atomic_ref<int32_t>(m_nMusicPosition).store(0, std::memory_order_relaxed);
    m_strTrack1.clear();
    m_strTrack0.clear();
    m_strMvFile.clear();
    TavLog("OnKaraokePublicPrepare[%s][%s][%s]", archive.c_str(), m_strTrack1.c_str(), m_strTrack0.c_str());
    std::string result;
    // UnpackSong fills the two track paths and the MV file. Any of them left empty stays cleared
    // from above, so OpenMv refuses a song that has no MV.
    KO_ZipLibsFunc()->UnpackSong(archive, &m_strTrack1, &m_strTrack0, &m_strMvFile, &result);
    TavLog("OnKaraokePublicPrepare[%s]", result.c_str());
    return result;
}

void CRoomEngine::PlayMusic() {
    AudioFunctionTable* audio = Audio();
    if (!audio) return;
    audio->PlaylistClear();
    // Track 0 is queued first and selected, so playback starts on it. ExchangeMusicChannel later
    // switches tracks while keeping the position.
    audio->PlaylistAdd(m_strTrack0.c_str());
    audio->PlaylistAdd(m_strTrack1.c_str());
    audio->MusicSelectTrack(0);
    audio->MusicOpen();
    audio->MusicPlay();
}

std::optional<int> CRoomEngine::ExchangeMusicChannel() {
    AudioFunctionTable* audio = Audio();
    if (!audio) return std::nullopt;
    return audio->MusicSwitchTrackKeepPosition();
}

int CRoomEngine::OpenMv() {
    std::atomic_ref<int32_t>(m_nMusicPosition).store(0, std::memory_order_relaxed);
    // Started even when the MV is refused: the movie's progress bar follows the music.
    StartProgressThread();
    // A second call while the MV plays, or a song with no MV file, returns -1 and starts no second
    // thread.
    if (m_bMvPlaying.load() || m_strMvFile.empty()) return -1;
    m_bMvPlaying = true;
    // CloseMv joins the thread, so after a close a new one starts here. The joinable check keeps a
    // live std::thread from being assigned over, which would terminate.
    if (!m_MvThread.joinable()) m_MvThread = std::thread([this] { MvPlayLoop(); });
    return 0;
}

void CRoomEngine::MvPlayLoop() {
    tav::CrashReportThreadScope crashScope;
    // The host lives until the room stop, which closes the MV first.
    RtmpServerHost* host = m_pRtmpHost.get();
    // Copied once, so PrepareMusic clearing m_strMvFile on the user-interface thread does not
    // change the name mid-loop.
    const std::string name = m_strMvFile;
    try {
        while (m_bMvPlaying.load()) {
            const int32_t position = std::atomic_ref<int32_t>(m_nMusicPosition).load(std::memory_order_relaxed);
            // Every 100 ms the stream is pushed to the current music position; a negative position
            // is skipped.
            if (!name.empty() && position >= 0 && host) PlayFLVStreamTo(host, name, static_cast<uint32_t>(position));
            std::this_thread::sleep_for(std::chrono::milliseconds(kMvPaceMs));
        }
    } catch (const std::exception& e) {
        TavLog("mv thread ended[%s]", e.what());
    }
}

int CRoomEngine::CloseMv() {
    if (!m_bMvPlaying.load()) return -1;
    m_bMvPlaying = false;
    // Joined before the stream connection closes, so the loop's last PlayFLVStreamTo has finished
    // first.
    if (m_MvThread.joinable()) m_MvThread.join();
    // Singing's progress thread ends here too.
    if (m_ProgressThread.joinable()) {
        m_bProgressStop = true;
        m_ProgressThread.join();
    }
    std::atomic_ref<int32_t>(m_nMusicPosition).store(0, std::memory_order_relaxed);
    if (m_pRtmpHost) CloseFLVStreamConn(m_pRtmpHost.get(), m_strMvFile);
    return 0;
}

void CRoomEngine::SetVolumes(int master, int mic, int music, int sound, bool mute) {
    AudioFunctionTable* audio = Audio();
    // Without the audio library every setter is skipped and the values are not kept anywhere.
    if (!audio) return;
    audio->MasterSetVolume(master);
    audio->MicSetVolume(mic);
    audio->MusicSetVolume(music);
    audio->SetSoundSetting(sound);
    audio->MasterSetMute(mute);
}

std::optional<RoomVolumes> CRoomEngine::GetVolumes() {
    AudioFunctionTable* audio = Audio();
    if (!audio) return std::nullopt;
    RoomVolumes v;
    v.main = audio->MasterGetVolume();
    v.mic = audio->MicGetVolume();
    v.music = audio->MusicGetVolume();
    v.sound = audio->GetSoundSetting();
    v.voice = audio->GetVoiceSetting();
    v.mute = audio->MasterGetMute();
    return v;
}

void CRoomEngine::SetMonitor(bool on) {
    if (AudioFunctionTable* audio = Audio()) audio->MicSetMonitor(on);
}

std::optional<bool> CRoomEngine::GetMonitor() {
    AudioFunctionTable* audio = Audio();
    if (!audio) return std::nullopt;
    bool on = false;
    audio->MicGetMonitor(&on);
    return on;
}

int CRoomEngine::RemoteIndexOf(int userId) const {
    auto it = m_RemoteIndexByUser.find(userId);
    return it == m_RemoteIndexByUser.end() ? kNoSlot : it->second;
}

void CRoomEngine::OpenP2PUser(const std::string& userText, int streamingIndex) {
    const int user = ToInt(userText);
    if (m_pPeerManager) {
        // Positions 9 and 10 exclude each other.
        if (streamingIndex == 9) m_pPeerManager->CloseUserFromType(10);
        if (streamingIndex == 10) m_pPeerManager->CloseUserFromType(9);
    }
    TavLog("get free streaimng index for user id = [%d]", user);
    m_bUserMute = false;
    // Without a free slot the user gets none (255, which the audio engine refuses), not
    // another user's slot.
    int32_t slot = kNoSlot;
    if (AudioFunctionTable* audio = Audio()) {
        // A failed RemoteOpen leaves 255 rather than whatever the engine wrote. The map entry is
        // written only when audio is loaded; otherwise RemoteIndexOf already gives 255 for this
        // user.
        if (audio->RemoteOpen(&slot) != 0) slot = kNoSlot;
        m_RemoteIndexByUser[user] = slot;
    }
    TavLog("get free streaimng[%d] for user id = [%d]", slot, user);
    if (m_pPeerManager) m_pPeerManager->ConnectChannel(std::to_string(user), room_.roomId, streamingIndex, slot);
    // A user opened twice is listed once, so one CloseP2PUser call removes them.
    if (std::find(m_OpenUsers.begin(), m_OpenUsers.end(), user) == m_OpenUsers.end()) m_OpenUsers.push_back(user);
    // The outgoing rate limit is applied to every channel only while a seed client is loaded.
    if (m_pPeerManager && Seed()) m_pPeerManager->SetOutRateLimitAll(8);
}

void CRoomEngine::CloseP2PUser(const std::string& userText) {
    const int user = ToInt(userText);
    auto it = std::find(m_OpenUsers.begin(), m_OpenUsers.end(), user);
    // Users that OpenP2PUser never listed are ignored, and so is a second close of the same user.
    if (it == m_OpenUsers.end()) return;
    m_OpenUsers.erase(it);
    const int slot = RemoteIndexOf(user);
    if (AudioFunctionTable* audio = Audio()) {
        audio->RemoteClose(slot);
        TavLog("free using streaimng[%d] for user id = [%d]", slot, user);
    }
    // The channel frees itself when idle; until then its audio must not reach the slot,
    // which RemoteOpen may give to the next user.
    if (m_RemoteIndexByUser.count(user)) m_RemoteIndexByUser[user] = kNoSlot;
    if (m_pPeerManager) m_pPeerManager->ForgetUserSlot(user);
}

void CRoomEngine::ToggleUserMute(const std::string& userText) {
    AudioFunctionTable* audio = Audio();
    if (!audio) return;
    // One flag for the room: successive calls alternate whichever user they name.
    m_bUserMute = !m_bUserMute;
    // A user with no slot yields 255, which the audio engine refuses, but the room flag still
    // flips.
    audio->RemoteMute(RemoteIndexOf(ToInt(userText)), m_bUserMute);
}
