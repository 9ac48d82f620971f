#pragma once
// The room view: hosts the room movie and is the bridge between the movie and the client
// in both directions. The movie's calls arrive as ExternalInterface XML and are dispatched
// by name; the client calls the movie's functions with the same XML.
#include <QDialog>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/room/RoomServices.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/CallDepth.h"
#include "platform/ui/FlashHost.h"

// The movie's control: window name "TavFlashView", control id 1001.
class CShockwaveflash1 : public tav::ui::FlashHost {
public:
    static constexpr int kControlId = 1001;
    CShockwaveflash1(std::unique_ptr<tav::ui::FlashMovie> movie, const std::string& message, QWidget* parent);

    std::optional<std::string> CallMovieFunction(const std::string& request) { return CallFunction(request); }
    void SetMovieReturnValue(const std::string& value) { SetReturnValue(value); }
};

// Also the room session's listener: it shows what the session decides.
class CFlashView : public tav::ui::AppWindow, public IRoomListener {
public:
    // The main frame's title, to which the view posts its messages.
    static constexpr const char* kFrameTitle = "Ravo在线KTV";

    CFlashView();
    ~CFlashView() override;

    // Creates the view as a visible child of the parent in that rectangle; null on failure.
    QWidget* CreateView(QWidget* parent, const QRect& rect);
    void OnInitialUpdate();
    bool CreateFlashControl(const std::string& moviePath);

    // The movie's FlashCall event.
    bool OnFlashCallShockwaveflash1(const std::string& request);
    void AnlyzeFromFlashCallXML(const std::string& request);

    // Calls a movie function with up to count of the string arguments.
    void CallFlashFunction(int count, const std::string& name, const std::vector<std::string>& args);
    int GiveMusicId(const std::string& musicId, const std::string& text);
    // Keeps the song window that is up (or waits to come back) on its place over the room.
    void PlaceVodWindow();
    // Stops the room's engines and closes its windows; the frame then destroys the view.
    void OnKaraokeRoomOut();
    // The movie player is gone or never started: the room ends as if the movie had closed it.
    void OnMovieEnded();
    static constexpr const char* kRoomEndedText = "房间已结束：房间影片的播放程序已退出。";
    // The same before the room was ready: it never began.
    static constexpr const char* kEndedBeforeReadyText = "无法进入房间：房间影片的播放程序已退出。";
    // The room could not be entered: the movie player, named as the settings name it, could
    // not be started at path; why, as far as the error of its start (0: none known) and the
    // path tell.
    static std::string PlayerNotStartedText(const std::string& player, int startError, const std::string& path);
    static constexpr const char* kNoPlayerText =
        "无法进入房间：没有可以播放房间影片的程序。\n请在 TavMusic.ini 的 [Client] 节用 MoviePlayer 指定影片播放程序。";
    bool RoomEnded() const { return m_bRoomEnded; }
    // Why the room ended without the movie closing it, for the user; empty otherwise.
    const std::string& EndText() const { return m_strEndText; }

    // Deletes the view now, or, while a call between it and its movie (either way) is under
    // way, hides it and deletes it once the outermost call has returned: a wait inside the call
    // (the room's warning) runs the event loop, in which the room may be left or replaced.
    static void Destroy(CFlashView* view);
    bool InMovieCall() const { return calls_.Busy(); }

    // Room fields set by the main frame.
    std::string m_strRoomID;
    int m_nUserID = 0;
    std::string m_strSeedIP, m_strSeedPort, m_strPeerIP, m_strPeerPort;
    // Those fields as the session takes them at the room start.
    RoomParams Room() const;

    // Shows the warning over the frame and returns once it is answered, or once the room has
    // ended: a warning about a room that has ended is taken back.
    void ShowRoomWarning(const std::string& text) override;
    void PostRoomTask(std::function<void()> task) override;

    const std::string& ClosePage() const { return m_strClosePage; }
    const std::string& NavigateLink() const { return m_strNavigateLink; }
    IRequestWindow* RequestDialog() const { return m_pRequestDlg.get(); }
    CShockwaveflash1* FlashControl() const { return m_pFlash; }
    IRoomEngine* Engine() const { return m_pEngine.get(); }
    bool Ready() const { return m_nReady != 0; }
    bool MusicPlaying() const { return m_bMusicPlaying; }
    const std::string& VodURL() const { return m_strVodURL; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    // The song window's place on the screen: over the room's lower part.
    QRect VodWindowPlace() const;
    void SetReturn(const std::string& xml);
    void OpenRequestWindow();
    void DestroyFlashControl();
    void TakeBackWarning();
    // Posts a message to the main frame; it is delivered only while this room is still the
    // frame's (a room left or replaced meanwhile takes its messages with it).
    void PostToFrame(uint32_t msg);

    std::string m_strClosePage;
    std::string m_strNavigateLink;
    CShockwaveflash1* m_pFlash = nullptr;
    std::unique_ptr<IRequestWindow> m_pRequestDlg;
    std::unique_ptr<IRoomEngine> m_pEngine;
    int m_nReady = 0;
    bool m_bMusicPlaying = false;
    std::string m_strVodURL;
    int m_nVodWndWidth = 0, m_nVodWndHeight = 0;
    tav::ui::CallDepth calls_{this};  // calls between the view and its movie, either way
    bool m_bRoomEnded = false;  // the engines are stopped: the movie ended, or the room was left
    std::string m_strEndText;
    std::string m_strMoviePlayer;  // MoviePlayer as the settings have it
    QPointer<QDialog> m_pWarning;  // the room's warning while it waits or is up
};

// The open room view, or null. Set at its initial update, cleared when it dies. The song
// window's picked-song callback carries no context, so it finds the view here.
extern std::atomic<CFlashView*> g_pFlashView;

// The song-request window's picked-song callback: hands both texts to the open room.
void OnRequestMusicPicked(const std::string& musicId, const std::string& name);
