/*
 * Builds the hall view: a web view that loads the portal with the user's key in a request header,
 * logs every navigation and acts on the private links the page reports. A room link or a restart
 * goes to the main window as a posted message, never as a direct call. A probe link sends its
 * targets to the ping library. Results come back through OnPingResult, which joins them into one
 * text and posts it to the main window by its title.
 */
#include "client/web/HallHtmlView.h"

#include <QWebEngineHttpRequest>

#include <charconv>
#include <cstring>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/web/UrlParam.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Tick.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/FlashXml.h"

using namespace tav::ui;

namespace {

constexpr size_t kMaxPingText = 1023;
constexpr size_t kMaxPingTarget = 1023;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

CHallHtmlView::CHallHtmlView(CMainFrame::AppData* app, MessageTarget* mainWindow, QWidget* parent)
    : CDHtmlViewSpec(parent), m_pApp(app), m_pMainWindow(mainWindow) {
    setObjectName("HallView");
    m_linkInfo.RoomName = "房间";
    AttachWebPage(&m_webPage);
}

bool CHallHtmlView::KeyFitsHeader(const std::string& key) {
    // Rejects a key of more than 255 bytes or with any byte below 0x20 or equal to 0x7F; bytes
    // from 0x80 up pass, so a UTF-8 key is sent as it is.
    if (key.size() > 255) return false;
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void CHallHtmlView::OnInitialUpdate() {
    std::string settings = ClientSettingsPath(tav::InstallFolder());
    // The rand value is the tick count, so each start asks for a different address; the ReturnURL
    // setting follows surl exactly as it is read.
    std::string url = ReadClientSetting("ServerURL", settings) + "?rand=" + std::to_string(tav::TickCount()) +
                      "&surl=" + ReadClientSetting("ReturnURL", settings);
    QWebEngineHttpRequest request(QUrl(QString::fromStdString(url)));
    // The key goes with this request only, never with what the page loads from elsewhere.
    std::string key = m_pApp ? m_pApp->authKey : std::string();
    if (KeyFitsHeader(key)) {
        request.setHeader("q507-key", QByteArray::fromStdString(key));
    } else {
        TavLog("the key does not fit a request header and is not sent");
    }
    load(request);

    // The pending room is cleared before the post, so a second call enters nothing; the last
    // argument is 1 here and 0 for a room link from the page.
    if (m_pApp && m_pApp->pendingRoom != 0) {
        int32_t room = m_pApp->pendingRoom;
        m_pApp->pendingRoom = 0;
        TavLog("enter room [%d] from the command line", room);
        PostAppMessage(m_pMainWindow, WM_ENTER_ROOM, static_cast<uint32_t>(room), 1);
    }
}

void CHallHtmlView::Navigate(const std::string& url) { load(QUrl(QString::fromStdString(url))); }

void CHallHtmlView::ParseRoomLink(const std::string& link) {
    ::ParseRoomLink(link, m_linkInfo, ReadClientSetting("SeedServer", ClientSettingsPath(tav::InstallFolder())));
}

bool CHallHtmlView::OnBeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) {
    // An invalid address is logged as "(invalid)" with Qt's error string; the decision itself is
    // always the base's.
    std::string text = url.isValid() ? url.toString().toStdString() : "(invalid) " + url.errorString().toStdString();
    TavLog("Navigate URL [%s]", text.c_str());
    return CDHtmlViewSpec::OnBeforeNavigate(url, type, isMainFrame);
}

void CHallHtmlView::OnPrivateLink(const std::string& link) {
    TavLog("Navigate URL [%s]", link.c_str());
    if (StartsWith(link, "tavmc://")) {
        ParseRoomLink(link);
        // Posted: the room is entered outside the page's callback.
        PostAppMessage(m_pMainWindow, WM_ENTER_ROOM, static_cast<uint32_t>(DecimalValue(m_linkInfo.RoomID)), 0);
    } else if (StartsWith(link, "qping://")) {
        Probe(link.substr(8));
    } else if (StartsWith(link, "restart://")) {
        Restart();
    }
}

void CHallHtmlView::Probe(const std::string& payload) {
    TavLog("QPing Msg[%s]", payload.c_str());
    PingFunctionTable* table = KO_PingLibsFunc();
    table->SetCallback(&OnPingResult);
    // Every piece followed by '&' is a target; what follows the last '&' is not.
    size_t begin = 0;
    for (size_t amp = payload.find('&'); amp != std::string::npos; amp = payload.find('&', begin)) {
        std::string target = payload.substr(begin, amp - begin);
        // A target over 1023 bytes is still pinged, as an empty string, so each '&' makes exactly
        // one Ping call.
        if (target.size() > kMaxPingTarget) target.clear();
        table->Ping(target.c_str());
        begin = amp + 1;
    }
}

void CHallHtmlView::Restart() {
    std::string program = tav::InstallFolder() + "/" + tav::LocalFileName("restart.exe");
    // WM_CLOSE is posted only after the spawn succeeds, so a restart program that cannot start
    // never closes the client.
    if (!tav::SpawnDetached(program, {}, tav::InstallFolder())) {
        TavLog("restart: cannot start [%s], the client stays open", program.c_str());
        return;
    }
    PostAppMessage(m_pMainWindow, WM_CLOSE);
}

std::string PingResultText(const PingResultRecord* results, int count) {
    std::string text;
    for (int i = 0; results && i < count; ++i) {
        std::string record = i > 0 ? ";" : "";
        // strnlen stops at the end of the host array, so a host that fills the array with no
        // terminator is still read only within it.
        record.append(results[i].host, strnlen(results[i].host, sizeof results[i].host));
        char value[16];
        auto end = std::to_chars(value, value + sizeof value, results[i].value).ptr;
        record += ':';
        record.append(value, end);
        // A record that would take the text past 1023 bytes ends the loop, together with all
        // records after it: with 1020 bytes held, ";h:5" (4 bytes) would make 1024 and is dropped.
        if (text.size() + record.size() > kMaxPingText) break;
        text += record;
    }
    return text;
}

void OnPingResult(const PingResultRecord* results, int count) {
    if (count < 1) return;
    std::string text = PingResultText(results, count);
    TavLog("QPing Callback[%s]", text.c_str());
    // Nothing is posted when the first record alone is over 1023 bytes, since the text is then
    // empty.
    if (!text.empty()) PostAppMessageToTitle(CMainFrame::kTitle, WM_PING_RESULT, 0, 0, text);
}

std::unique_ptr<IHallView> MakeHallView(CMainFrame& frame, CMainFrame::AppData* app) {
    // The frame is both the message target and the parent widget; the portal has started loading
    // before the factory returns.
    auto hall = std::make_unique<CHallHtmlView>(app, &frame, &frame);
    hall->OnInitialUpdate();
    return hall;
}
