#pragma once
// What the room view reaches beyond itself: the room session (start and stop, singing,
// music, MV, volumes, remote users, duet, the song download manager) and the
// song-request window, and what the session asks of the view in return. Each comes from a
// process-wide factory; the client installs the real ones at start-up and tests install
// their own.
#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QDialog;
class QWidget;

namespace tav::ui {
class FlashMovie;
class MessageTarget;
}  // namespace tav::ui

struct RoomVolumes {
    int main = 0, mic = 0, music = 0, sound = 0, voice = 0;
    bool mute = false;
};

// The room's parameters as the room link gives them. The session takes its own copy at the
// room start and never reads the view's fields.
struct RoomParams {
    std::string roomId;
    int userId = 0;
    std::string seedIP, seedPort, peerIP, peerPort;
};

// What the room session asks of its view, on the user-interface thread: the view shows,
// the session decides.
class IRoomListener {
public:
    virtual ~IRoomListener() = default;
    // A warning with an OK button; returns when it is closed (its message loop runs, in which
    // the room may end: the session checks what it needs afterwards).
    virtual void ShowRoomWarning(const std::string& text) = 0;
    // Runs the task later on the user-interface thread; dropped when the view is gone by
    // then. Callable from any thread.
    virtual void PostRoomTask(std::function<void()> task) = 0;
};

// The song download manager as the room view uses it.
class IDownLoadFileManager {
public:
    virtual ~IDownLoadFileManager() = default;
    virtual void SetHttpHeader(const std::string& header) = 0;
    virtual void Start() = 0;
    virtual std::string GetLocalMusicList() = 0;
    virtual bool DownloadMusicFile(const std::string& xml) = 0;
    virtual bool DeleteMusicFile(const std::string& xml) = 0;
    virtual bool StopMusicFile(const std::string& xml) = 0;
    // True when the song's archive is complete.
    virtual bool IsDownloaded(const std::string& id) = 0;
    virtual void SetNotifyWindow(tav::ui::MessageTarget* window) = 0;
};

// The room's song download manager, owned by the room session: "TavAppReady" makes a new
// one, "TavAppStopMusicFile" drops it. User-interface thread only.
class RoomDownloads {
public:
    // Null when there is none.
    IDownLoadFileManager* Get() const { return manager_.get(); }
    // A new manager from the process-wide factory (none when it makes none) replaces the old.
    void Renew();
    void Replace(std::unique_ptr<IDownLoadFileManager> fresh) { manager_ = std::move(fresh); }
    void Drop() { manager_.reset(); }

private:
    std::unique_ptr<IDownLoadFileManager> manager_;
};

// The room's engines, driven by the movie's calls. A missing engine (audio engine not
// loaded, no peer manager, ...) makes a call do nothing; optional results are then empty.
class IRoomEngine {
public:
    virtual ~IRoomEngine() = default;

    // "TavAppRtmpP2PInit": starts the room with its parameters; the feed port and the RTMP
    // port on success, empty on failure.
    virtual std::optional<std::pair<int, int>> OnKaraokeRoomIn(const RoomParams& room) = 0;
    // Takes every engine down; safe on a room that never started.
    virtual void OnKaraokeRoomOut() = 0;
    virtual bool AudioLoaded() const = 0;

    virtual void MicrophoneOpen(int streamingIndex) = 0;
    virtual void MicrophoneClose() = 0;
    virtual void OpenP2PUser(const std::string& userId, int streamingIndex) = 0;
    virtual void CloseP2PUser(const std::string& userId) = 0;
    virtual void ToggleUserMute(const std::string& userId) = 0;

    virtual void StopMusic() = 0;
    // The archive library's result text for the movie.
    virtual std::string PrepareMusic(const std::string& archive) = 0;
    virtual void PlayMusic() = 0;
    // Empty without the audio engine; otherwise the switch's result (0 = switched).
    virtual std::optional<int> ExchangeMusicChannel() = 0;
    virtual void SetVolumes(int master, int mic, int music, int sound, bool mute) = 0;
    virtual std::optional<RoomVolumes> GetVolumes() = 0;
    virtual int OpenMv() = 0;   // 0 or -1
    virtual int CloseMv() = 0;  // 0 or -1
    virtual void SetMonitor(bool on) = 0;
    virtual std::optional<bool> GetMonitor() = 0;

    // Joins a duet and waits (at most 5 s) for the answer: the request code, 8 on failure.
    virtual int JoinDuet(bool master, const std::string& key) = 0;
    virtual void BeginDuetPlay(const std::string& role, const std::string& text) = 0;
    virtual void ReleaseDuetSlot() = 0;

    virtual RoomDownloads& Downloads() = 0;
};

using MusicPickedCallback = void (*)(const std::string& musicId, const std::string& name);

// The song-request window.
class IRequestWindow {
public:
    virtual ~IRequestWindow() = default;
    virtual void SetUrls(const std::string& waitPage, const std::string& songPage) = 0;
    virtual void SetPickedCallback(MusicPickedCallback callback) = 0;
    virtual bool HasWindow() const = 0;
    virtual void CreateSongWindow(QWidget* owner) = 0;
    virtual void ShowSongWindow() = 0;
    virtual void HideSongWindow() = 0;
    // Shown, or its show waits for the frame.
    virtual bool IsVisible() const = 0;
    // Moves the window to a rectangle in screen coordinates and shows it.
    virtual void Place(const QRect& screenRect) = 0;
    virtual tav::ui::MessageTarget* NotifyTarget() = 0;
    // The room session whose download manager the song page's calls use, asked at each
    // call; null for none.
    virtual void SetRoomSession(IRoomEngine* session) = 0;
};

struct RoomFactories {
    std::function<std::unique_ptr<IRoomEngine>(IRoomListener& view)> engine;
    // May return null: then no download manager exists.
    std::function<std::unique_ptr<IDownLoadFileManager>()> downloads;
    std::function<std::unique_ptr<IRequestWindow>()> requestWindow;
    // Replaces the movie player named in the settings (tests: a scripted movie).
    std::function<std::unique_ptr<tav::ui::FlashMovie>()> movie;
    // The room's warning with an OK button over the owner window, not yet shown: the room runs
    // it and takes it back when the room ends. Null shows nothing (tests record the text).
    std::function<QDialog*(QWidget* owner, const std::string& text)> messageBox;
};

// The process-wide factories; unset entries use the plain stand-ins below.
RoomFactories& GetRoomFactories();

// Stand-ins until the real parts are built in: an engine that has nothing loaded, and a
// song-request window that only names the song page.
std::unique_ptr<IRoomEngine> MakeRoomEngineStandIn();
std::unique_ptr<IRequestWindow> MakeRequestWindowStandIn();
