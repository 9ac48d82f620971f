/*
 * Implements the room view. It builds the view from client settings, creates the movie control,
 * and routes each movie call by name: to the room engine, to the download manager, to messages
 * posted to the main frame, or to XML replies that pugixml builds. Calls in both directions run
 * inside a `calls_` scope, so `Destroy` can put off deleting the view while a call is still under
 * way. Two paths end a room: the movie ending and the frame's room-out. Both stop the engines only
 * once, guarded by `m_bRoomEnded`, and take back any open warning.
 */
#include "client/room/FlashView.h"

#include <QMetaObject>
#include <QResizeEvent>
#include <QString>

#include <sys/stat.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "platform/Process.h"
#include "platform/ui/FlashXml.h"

using tav::ui::FlashInvoke;

// Cleared only by compare-and-exchange against the dying or hidden view, so a newer view
// registered meanwhile stays in place.
std::atomic<CFlashView*> g_pFlashView{nullptr};

namespace {

// Saves without a declaration and without indentation, so each reply is a single-line fragment the
// movie takes as a return value.
std::string Raw(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// The request as the log shows it: a duet join's key (its string argument) is a secret
// between the two singers and is written as "***".
std::string LoggedRequest(const std::string& request) {
    FlashInvoke call;
    // Unparsable requests and requests of any other name are logged unchanged. A name only needs
    // to contain `TavTwoJoinStreaming` to be masked.
    if (!tav::ui::ParseFlashInvoke(request, &call) || call.name.find("TavTwoJoinStreaming") == std::string::npos)
        return request;
    std::string shown = request;
    const std::string open = "<string>", close = "</string>";
    // Every `<string>` body is masked, not only the key. For example,
    // `<string>abc</string><string>x</string>` becomes `<string>***</string><string>***</string>`.
    // Each search resumes just past the last opening tag. A body with no closing tag is masked to
    // the end of the text, and the loop stops.
    for (size_t at = shown.find(open); at != std::string::npos; at = shown.find(open, at + 1)) {
        const size_t begin = at + open.size();
        const size_t end = shown.find(close, begin);
        if (end == std::string::npos) {
            shown.replace(begin, std::string::npos, "***");
            break;
        }
        shown.replace(begin, end - begin, "***");
    }
    return shown;
}

// "string" -> "return" [value=...]
pugi::xml_node ReturnNode(pugi::xml_document& doc, const char* value) {
    // Returns the `return` node so callers can add children. When `value` is null, no `value`
    // attribute is written.
    pugi::xml_node ret = doc.append_child("string").append_child("return");
    if (value) ret.append_attribute("value") = value;
    return ret;
}

// For example, fcs 1935 and rtmp 80 give
// `<string><return><fcs>1935</fcs><rtmp>80</rtmp></return></string>`.
std::string PortsReply(int fcs, int rtmp) {
    pugi::xml_document doc;
    pugi::xml_node ret = ReturnNode(doc, nullptr);
    ret.append_child("fcs").text() = std::to_string(fcs).c_str();
    ret.append_child("rtmp").text() = std::to_string(rtmp).c_str();
    return Raw(doc);
}

std::string FlagReply(const char* value) {
    pugi::xml_document doc;
    ReturnNode(doc, value);
    return Raw(doc);
}

// The message travels as the `errormsg` child of a `return` whose value is "false".
std::string ErrorReply(const std::string& message) {
    pugi::xml_document doc;
    ReturnNode(doc, "false").append_child("errormsg").text() = message.c_str();
    return Raw(doc);
}

// The mute flag is written as the words "true" or "false"; every other field is a decimal number.
std::string VolumesReply(const RoomVolumes& v) {
    pugi::xml_document doc;
    pugi::xml_node ret = ReturnNode(doc, "true");
    auto add = [&](const char* name, const std::string& text) { ret.append_child(name).text() = text.c_str(); };
    add("mainvolume", std::to_string(v.main));
    add("micvolume", std::to_string(v.mic));
    add("musicvolume", std::to_string(v.music));
    add("soundvolume", std::to_string(v.sound));
    add("voicevolume", std::to_string(v.voice));
    add("mute", v.mute ? "true" : "false");
    return Raw(doc);
}

// Only the space character is trimmed; tabs and line breaks stay. For example, "  TavAppReady "
// gives "TavAppReady", and an all-space name gives empty, which the dispatcher ignores.
std::string TrimSpaces(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
    // The cast to `unsigned char` keeps bytes above 127, such as UTF-8 bytes, out of `tolower`'s
    // undefined range.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The movie player as the settings name it, relative to the installation folder.
std::string PlayerPath(const std::string& player) {
    // An empty setting stays empty, and an absolute path is kept. Otherwise "bin/player" becomes
    // the install folder plus "/bin/player".
    return player.empty() || player.front() == '/' ? player : tav::InstallFolder() + "/" + player;
}

// Why a program at path could not be started, from the error of its start; empty when
// that does not tell.
std::string StartFault(int error, const std::string& path) {
    // Error 0 gives no reason. `errno` is read right after `stat` sets it, so only a missing path
    // or a missing directory on the way counts as "not found". Any other `stat` failure gives no
    // reason.
    if (error == 0) return {};
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "（找不到该程序）" : "";
    if (S_ISDIR(st.st_mode)) return "（该路径是文件夹）";
    // The file is there, so a start that failed for want of a right, a format or the program
    // it names on its first line is one of a file that cannot be run.
    switch (error) {
        case EACCES:
        case ENOEXEC:
        case ENOENT:
        case ENOTDIR:
            return "（该文件不可执行）";
        default:
            return {};
    }
}

}  // namespace

CShockwaveflash1::CShockwaveflash1(std::unique_ptr<tav::ui::FlashMovie> movie, const std::string& message,
                                   QWidget* parent)
    : tav::ui::FlashHost(std::move(movie), message, parent) {
    setObjectName("TavFlashView");
}

// Reads `VodURL` and the song window size once, from the settings file in the install folder.
CFlashView::CFlashView() {
    std::string ini = ClientSettingsPath(tav::InstallFolder());
    m_strVodURL = ReadClientSetting("VodURL", ini);
    m_nVodWndWidth = tav::ui::DecimalValue(ReadClientSetting("VodWndWidth", ini));
    m_nVodWndHeight = tav::ui::DecimalValue(ReadClientSetting("VodWndHeight", ini));
    auto& f = GetRoomFactories();
    m_pEngine = f.engine ? f.engine(*this) : MakeRoomEngineStandIn();
    // Covers a factory that is present but returns null, as well as no factory at all.
    if (!m_pEngine) m_pEngine = MakeRoomEngineStandIn();
}

// Compare-and-exchange clears the global only if it still points here, so a newer room view that
// replaced this one stays registered.
CFlashView::~CFlashView() {
    // A late picked-song callback must find no view.
    CFlashView* self = this;
    g_pFlashView.compare_exchange_strong(self, nullptr);
    // The downloads go before the song window they report to.
    m_pEngine->Downloads().Drop();
    // The song window goes before the engine, and `SetRoomSession` gave it the engine, so the
    // window must not outlive it.
    m_pRequestDlg.reset();
    m_pEngine.reset();
}

QWidget* CFlashView::CreateView(QWidget* parent, const QRect& rect) {
    // With no parent the view is not attached or shown.
    if (!parent) return nullptr;
    setParent(parent);
    setGeometry(rect);
    show();
    return this;
}

void CFlashView::OnInitialUpdate() {
    std::string path = tav::InstallFolder() + "/RoomShow/DAXO_DEBUG_NEW.swf";
    // The global is set before the control exists, so a picked-song callback that arrives during
    // creation already finds this view.
    g_pFlashView = this;
    CreateFlashControl(path);
}

bool CFlashView::CreateFlashControl(const std::string& moviePath) {
    std::unique_ptr<tav::ui::FlashMovie> movie;
    std::string message;
    auto& f = GetRoomFactories();
    // A factory's movie takes precedence. Otherwise `MoviePlayer` is read and kept in
    // `m_strMoviePlayer`, because `OnMovieEnded` later needs it to explain a failed start.
    if (f.movie) {
        movie = f.movie();
    } else {
        m_strMoviePlayer = ReadClientSetting("MoviePlayer", ClientSettingsPath(tav::InstallFolder()));
        if (!m_strMoviePlayer.empty())
            movie = std::make_unique<tav::ui::ExternalMoviePlayer>(PlayerPath(m_strMoviePlayer));
    }
    if (!movie) {
        message = kNoPlayerText;
        TavLog("[FLASH]no movie player is configured (TavMusic.ini [Client] MoviePlayer)");
    }
    // The control is a Qt child of the view. `m_pFlash` is a plain pointer, which
    // `DestroyFlashControl` clears before the control is deleted.
    m_pFlash = new CShockwaveflash1(std::move(movie), message, this);
    m_pFlash->setGeometry(rect());
    m_pFlash->SetFlashCallHandler([this](const std::string& request) { OnFlashCallShockwaveflash1(request); });
    m_pFlash->SetMovieEndedHandler([this] { OnMovieEnded(); });
    m_pFlash->show();
    if (m_pFlash->HasMovie()) {
        // A failed load is only logged and `Play` still runs. The player's failure then reaches
        // the view through the movie-ended handler.
        if (!m_pFlash->LoadMovie(0, moviePath)) TavLog("[FLASH]the movie player could not be started");
        m_pFlash->Play();
    } else {
        // Nothing can play the room: it ends as one whose player never started, told from
        // the event loop as a player's end is.
        QMetaObject::invokeMethod(this, [this] { OnMovieEnded(); }, Qt::QueuedConnection);
    }
    // The result is always true, even without a player, because that case ends the room through
    // `OnMovieEnded`.
    return true;
}

void CFlashView::resizeEvent(QResizeEvent* e) {
    tav::ui::AppWindow::resizeEvent(e);
    // The control follows the view's size only after `TavAppReady`; the song window is re-placed
    // on every resize.
    if (m_nReady && m_pFlash) {
        m_pFlash->setGeometry(rect());
        m_pFlash->show();
    }
    PlaceVodWindow();
}

bool CFlashView::OnFlashCallShockwaveflash1(const std::string& request) {
    // Masks the duet key in the log. The call scope marks the view as busy, so `Destroy` waits
    // until the dispatch below has returned; the result is always true.
    TavLog("==[request]:%s======\r\n", LoggedRequest(request).c_str());
    tav::ui::CallDepth::Scope call(calls_);
    AnlyzeFromFlashCallXML(request);
    return true;
}

void CFlashView::SetReturn(const std::string& xml) {
    if (m_pFlash) m_pFlash->SetMovieReturnValue(xml);
}

void CFlashView::AnlyzeFromFlashCallXML(const std::string& request) {
    FlashInvoke call;
    // Unparsable requests and blank names are dropped. Names that match no branch below are
    // ignored without a log line beyond the name.
    if (!tav::ui::ParseFlashInvoke(request, &call)) return;
    const std::string name = TrimSpaces(call.name);
    if (name.empty()) return;
    TavLog("AnlyzeFromFlashCallXML:[%s]", name.c_str());
    IRoomEngine& engine = *m_pEngine;
    // `downloads` may be null, so each download branch checks it before use.
    IDownLoadFileManager* downloads = engine.Downloads().Get();

    if (name == "TavAppReady") {
        (void)call.Nth("number");
        PostToFrame(tav::ui::WM_FLASH_READY);
        // Readiness lets `resizeEvent` resize the control and selects `kRoomEndedText` over
        // `kEndedBeforeReadyText` when the movie ends.
        m_nReady = 1;
        if (m_pFlash) m_pFlash->setGeometry(rect());
        // A new manager replaces the old one; the old one would otherwise be lost.
        engine.Downloads().Renew();
    } else if (name == "TavAppFlashLog") {
        TavLog("[FLASH_LOG]%s", call.Nth("string").c_str());
    } else if (name == "TavAppRtmpP2PInit") {
        // A reply is sent only when the engine hands back ports. The music flag is reset for the
        // newly entered room.
        if (auto ports = engine.OnKaraokeRoomIn(Room())) {
            m_bMusicPlaying = false;
            SetReturn(PortsReply(ports->first, ports->second));
        }
    } else if (name == "TavAppCloseFlash") {
        // Stored before the post, so the frame can read `ClosePage()` when the queued message
        // arrives.
        m_strClosePage = call.Nth("string");
        TavLog("close flash[%s]", m_strClosePage.c_str());
        PostToFrame(tav::ui::WM_CLOSE_FLASH);
    } else if (name == "TavAppNaviage") {
        m_strNavigateLink = call.Nth("string");
        PostToFrame(tav::ui::WM_FLASH_NAVIGATE);
    } else if (name == "TavAppMicrophoneOpen") {
        engine.MicrophoneOpen(tav::ui::DecimalValue(call.Nth("number")));
    } else if (name == "TavAppMicrophoneClose") {
        engine.MicrophoneClose();
    } else if (name == "TavAppP2PUserOpen") {
        engine.OpenP2PUser(call.Nth("string"), tav::ui::DecimalValue(call.Nth("number")));
    } else if (name == "TavAppP2PUserClose") {
        engine.CloseP2PUser(call.Nth("string"));
    } else if (name == "TavAppDownloadHttpHeaderEx") {
        if (downloads) {
            downloads->SetHttpHeader(call.Nth("string"));
            // Without Start no download would ever run.
            downloads->Start();
        }
    } else if (name == "TavAppRequestMusic") {
        OpenRequestWindow();
    } else if (name == "TavAppCloseVodWnd") {
        if (m_pRequestDlg) m_pRequestDlg->HideSongWindow();
    } else if (name == "TavAppGetLocalMusicList") {
        if (downloads) SetReturn("<string>" + downloads->GetLocalMusicList() + "</string>");
    } else if (name == "TavAppDownloadMusicFile") {
        if (downloads) downloads->DownloadMusicFile(call.Nth("string"));
    } else if (name == "TavAppDeleteMusicFile") {
        if (downloads) downloads->DeleteMusicFile(call.Nth("string"));
    } else if (name == "TavAppStopMusicFile") {
        if (downloads) {
            downloads->StopMusicFile(call.Nth("string"));
            // After stopping the file, the download manager itself is dropped, so later download
            // calls see `Get()` return whatever the engine gives after `Drop`.
            engine.Downloads().Drop();
        }
    } else if (name == "TavAppP2PUserMute") {
        engine.ToggleUserMute(call.Nth("string"));
    } else if (name == "TavAppMusicPrepare") {
        // Music and MV stop before preparing. The engine's reply string goes to the movie
        // unchanged.
        engine.StopMusic();
        engine.CloseMv();
        SetReturn(engine.PrepareMusic(call.Nth("string")));
    } else if (name == "TavAppMusicPlay") {
        // `m_bMusicPlaying` guards play and stop, so a repeated play or stop is only logged and
        // never reaches the engine.
        if (m_bMusicPlaying) {
            TavLog("ERROR:music is playing");
        } else {
            engine.PlayMusic();
            TavLog("music play");
            m_bMusicPlaying = true;
        }
    } else if (name == "TavAppMusicStop") {
        if (m_bMusicPlaying) {
            engine.StopMusic();
            m_bMusicPlaying = false;
            TavLog("music stop");
        } else {
            TavLog("ERROR:music is stoped");
        }
    } else if (name == "TavAppMusicExchangeChannel") {
        if (m_bMusicPlaying) {
            std::optional<int> result = engine.ExchangeMusicChannel();
            TavLog("music channel exchanged");
            // No reply when the engine returns nothing. A result of 0 answers "true"; any other
            // value answers with an error message.
            if (result) SetReturn(*result == 0 ? FlagReply("true") : ErrorReply("该卡拉OK文件无法切换"));
        } else {
            TavLog("ERROR:music is stoped");
        }
    } else if (name == "TavAppSetVolumes") {
        (void)call.Nth("number");
        // Strings 0 to 3 are decimal volumes. String 4 is the mute flag, compared
        // case-insensitively, so "TRUE" mutes.
        auto n = [&](size_t i) { return tav::ui::DecimalValue(call.Nth("string", i)); };
        engine.SetVolumes(n(0), n(1), n(2), n(3), Lower(call.Nth("string", 4)) == "true");
    } else if (name == "TavAppGetVolumes") {
        if (auto v = engine.GetVolumes()) {
            std::string reply = VolumesReply(*v);
            SetReturn(reply);
            TavLog("%s", reply.c_str());
        }
    } else if (name == "TavAppMvOpen") {
        TavLog(engine.OpenMv() == 0 ? "mv playing" : "ERROR:mv play failed");
    } else if (name == "TavAppMicLocalPlaybackOn") {
        TavLog("%s", name.c_str());
        engine.SetMonitor(true);
    } else if (name == "TavAppMicLocalPlaybackOff") {
        TavLog("%s", name.c_str());
        engine.SetMonitor(false);
    } else if (name == "TavAppMicLocalPlaybackGet") {
        if (engine.AudioLoaded()) {
            if (auto on = engine.GetMonitor()) {
                std::string reply = FlagReply(*on ? "true" : "false");
                SetReturn(reply);
                TavLog("%s", reply.c_str());
            }
        }
    } else if (name == "TavTwoJoinStreaming") {
        // Codes 0 and 1 both answer "0x00"; every other code answers "0x08".
        bool master = call.FirstKind() == "true";
        int code = engine.JoinDuet(master, call.Nth("string"));
        SetReturn(FlagReply(code == 0 || code == 1 ? "0x00" : "0x08"));
    } else if (name == "TavTwoMasterPlayBegin") {
        engine.BeginDuetPlay(call.Nth("number"), call.Nth("string"));
    } else if (name == "TavTwoMasterPlayEnd") {
        (void)call.Nth("number", 0);
        (void)call.Nth("number", 1);
        engine.ReleaseDuetSlot();
    } else if (name == "TavAppMvClose") {
        engine.CloseMv();
        TavLog("MV close");
    }
}

RoomParams CFlashView::Room() const {
    return RoomParams{m_strRoomID, m_nUserID, m_strSeedIP, m_strSeedPort, m_strPeerIP, m_strPeerPort};
}

void CFlashView::ShowRoomWarning(const std::string& text) {
    // After the room has ended, no new warning appears.
    if (m_bRoomEnded) return;
    auto& f = GetRoomFactories();
    QPointer<QDialog> box = f.messageBox ? f.messageBox(window(), text) : tav::ui::MakeMessageBox(window(), text, "提示");
    if (!box) return;
    // Kept in a `QPointer`, so `TakeBackWarning` can reject the box while its modal loop runs. If
    // the box is deleted meanwhile, the pointer reads null.
    m_pWarning = box;
    tav::ui::ExecWithOwner(box);
    // `data()` is null if the box was already deleted, and deleting null does nothing.
    delete box.data();
}

void CFlashView::TakeBackWarning() {
    if (m_pWarning) m_pWarning->reject();
}

// Without the frame window the message is dropped. Delivery is queued on the frame's widget, and
// the `QPointer` check skips it if this view died in between.
void CFlashView::PostToFrame(uint32_t msg) {
    tav::ui::MessageTarget* frame = tav::ui::FindAppWindow(kFrameTitle);
    if (!frame) return;
    QPointer<CFlashView> self(this);
    QMetaObject::invokeMethod(
        frame->Widget(),
        [self, frame, msg] {
            if (self && !self->calls_.Released())
                tav::ui::SendAppMessage(frame, msg);
        },
        Qt::QueuedConnection);
}

void CFlashView::PostRoomTask(std::function<void()> task) {
    // The view is the context: a task still queued when it goes is dropped with it.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void CFlashView::OpenRequestWindow() {
    // The previous song window is destroyed before its replacement is made.
    m_pRequestDlg.reset();
    auto& f = GetRoomFactories();
    m_pRequestDlg = f.requestWindow ? f.requestWindow() : MakeRequestWindowStandIn();
    if (!m_pRequestDlg) return;
    m_pRequestDlg->SetUrls("./html/wait.html", m_strVodURL);
    // The callback is a free function: it finds the view through `g_pFlashView`, not through a
    // captured pointer.
    m_pRequestDlg->SetPickedCallback(&OnRequestMusicPicked);
    if (!m_pRequestDlg->HasWindow()) m_pRequestDlg->CreateSongWindow(this);
    // Its place first: a window gets its place before it maps.
    m_pRequestDlg->Place(VodWindowPlace());
    m_pRequestDlg->ShowSongWindow();
    // The engine is handed over after the window is shown; the download manager, if any, then
    // reports to the window's notify target.
    m_pRequestDlg->SetRoomSession(m_pEngine.get());
    if (IDownLoadFileManager* downloads = m_pEngine->Downloads().Get())
        downloads->SetNotifyWindow(m_pRequestDlg->NotifyTarget());
}

void CFlashView::CallFlashFunction(int count, const std::string& name, const std::vector<std::string>& args) {
    // The count is clamped to 0 and to the argument list. For example, -2 sends none, and 5 with
    // three arguments sends three.
    size_t n = std::min(static_cast<size_t>(std::max(count, 0)), args.size());
    std::string request = tav::ui::BuildFlashInvoke(name, std::vector<std::string>(args.begin(), args.begin() + n));
    TavLog("OnFlashInit");
    tav::ui::CallDepth::Scope call(calls_);
    if (m_pFlash) (void)m_pFlash->CallMovieFunction(request);  // a lost call is not reported
}

int CFlashView::GiveMusicId(const std::string& musicId, const std::string& text) {
    // The song's id and text become the two arguments of the movie's `TavAppGiveMusicID`.
    std::string request = tav::ui::BuildFlashInvoke("TavAppGiveMusicID", {musicId, text});
    TavLog("OnFlashInit");
    tav::ui::CallDepth::Scope call(calls_);
    if (m_pFlash) (void)m_pFlash->CallMovieFunction(request);
    // The result is always 1, whether or not a control exists.
    return 1;
}

void OnRequestMusicPicked(const std::string& musicId, const std::string& name) {
    // When no room view is open, the pick is dropped.
    if (CFlashView* view = g_pFlashView.load()) view->GiveMusicId(musicId, name);
}

void CFlashView::PlaceVodWindow() {
    // Also a window whose show waits for the frame: it comes back in its place.
    if (!m_pRequestDlg || !m_pRequestDlg->IsVisible()) return;
    m_pRequestDlg->Place(VodWindowPlace());
}

QRect CFlashView::VodWindowPlace() const {
    // For a view at (0,0) sized 1000×700: x = (1000−800)/2+100 = 200 and y = 700−282 = 418. That
    // gives an 800×245 window near the view's bottom edge.
    QRect r(mapToGlobal(QPoint(0, 0)), size());
    int x = r.left() + (r.width() - 800) / 2 + 100;
    int y = r.top() + r.height() - 282;
    return QRect(x, y, 800, 245);
}

void CFlashView::DestroyFlashControl() {
    // The pointer is cleared before hiding, so anything that runs meanwhile sees no control.
    // Deletion waits until the control is idle.
    if (!m_pFlash) return;
    CShockwaveflash1* control = m_pFlash;
    m_pFlash = nullptr;
    control->hide();
    control->DeleteWhenIdle();
}

// For example, player "bin/p" with `ENOENT` and a missing file gives the "can't enter" line plus
// the "program not found" reason, then the name on its own quoted line.
std::string CFlashView::PlayerNotStartedText(const std::string& player, int startError, const std::string& path) {
    // The name stands on its own line, so the dialog can shorten it alone.
    return "无法进入房间：影片播放程序无法启动" + StartFault(startError, path) + "。\n“" + player +
           "”\n请在 TavMusic.ini 的 [Client] 节检查 MoviePlayer 指定的程序。";
}

void CFlashView::OnMovieEnded() {
    TavLog("[FLASH]the movie player has ended, so the room ends");
    tav::ui::FlashMovie* movie = m_pFlash ? m_pFlash->Movie() : nullptr;
    // Checked in this order: no movie object, a player that never started, an ended room that was
    // ready, and one that ended before it was ready.
    m_strEndText = !movie                  ? kNoPlayerText
                   : movie->NeverStarted() ? PlayerNotStartedText(m_strMoviePlayer, movie->StartError(),
                                                                   PlayerPath(m_strMoviePlayer))
                   : m_nReady              ? kRoomEndedText
                                           : kEndedBeforeReadyText;
    // The control is kept so the text is shown in it; the room-out path destroys the control
    // instead.
    if (m_pFlash) m_pFlash->SetMessage(m_strEndText);
    // As when the movie closes the room, but the engines stop at once: nothing of the
    // room (microphone, uploads, ports) may outlive its movie.
    if (!m_bRoomEnded) m_pEngine->OnKaraokeRoomOut();
    m_bRoomEnded = true;
    TakeBackWarning();
    m_strClosePage.clear();
    // The close page is emptied, so the frame's close handling gets no page from the movie for
    // this end.
    PostToFrame(tav::ui::WM_CLOSE_FLASH);
}

void CFlashView::OnKaraokeRoomOut() {
    // Unlike `OnMovieEnded`, this path also destroys the song window and the movie control; the
    // engines stop only if the movie end has not already stopped them.
    if (!m_bRoomEnded) m_pEngine->OnKaraokeRoomOut();
    m_bRoomEnded = true;
    TakeBackWarning();
    m_pRequestDlg.reset();
    DestroyFlashControl();
}

void CFlashView::Destroy(CFlashView* view) {
    if (!view) return;
    // When `DeleteWhenIdle` reports true, nothing further is done here.
    if (view->calls_.DeleteWhenIdle()) return;
    // Waiting for its call: out of sight, and no longer the open room.
    view->hide();
    CFlashView* self = view;
    g_pFlashView.compare_exchange_strong(self, nullptr);
}
