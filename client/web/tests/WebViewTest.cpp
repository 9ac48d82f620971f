// The web views in the real browser engine, against pages served by nginx.
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "client/ui/MainFrame.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/room/FlashView.h"
#include "client/room/tests/RoomFakes.h"
#include "client/web/HallHtmlView.h"
#include "client/room/DownLoadFileManager.h"
#include "client/web/NoticeView.h"
#include "client/web/RequstDialog.h"
#include "client/web/WaitView.h"
#include "client/web/WebEngine.h"
#include "common/TextConv.h"
#include "platform/Process.h"
#include "platform/Q507Ping.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tests/NginxServer.h"

using namespace tav::ui;
using tav::ui::test::Pump;
using tav::ui::test::PumpUntil;
namespace fs = std::filesystem;

namespace {

// This is the upper bound on every wait for the engine, the pages or posted messages. The checks
// treat a wait that reaches it as a failure instead of hanging.
constexpr int kLimitMs = 60000;

// Records every app message sent to the window instead of acting on it. Tests can then count and
// inspect entries, pings, closes and view events after the fact.
class RecordingWindow : public AppWindow {
public:
    intptr_t OnAppMessage(const AppMessage& m) override {
        messages.push_back(m);
        return 1;
    }
    // Returns copies of the recorded messages with that id, in arrival order. It rescans the whole
    // list on each call.
    std::vector<AppMessage> Of(uint32_t msg) const {
        std::vector<AppMessage> out;
        for (auto& m : messages) {
            if (m.msg == msg) out.push_back(m);
        }
        return out;
    }
    // Counts all matching messages so far, not new ones. Callers therefore pass a running total,
    // such as 1, then 2, and so on.
    bool WaitFor(uint32_t msg, size_t n) {
        return PumpUntil([&] { return Of(msg).size() >= n; }, kLimitMs);
    }
    std::vector<AppMessage> messages;
};

// Runs a script in the page's own world and waits for its value.
QVariant Eval(QWebEnginePage* page, const QString& script) {
    // The flag and value sit behind a shared pointer because the engine may call back after a
    // timed-out wait has returned. A local variable would be written after it was gone.
    auto state = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, QWebEngineScript::MainWorld, [state](const QVariant& v) {
        state->first = true;
        state->second = v;
    });
    PumpUntil([&] { return state->first; }, kLimitMs);
    // On timeout this is an invalid QVariant, which reads as an empty string or list.
    return state->second;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class WebViews : public ::testing::Test {
protected:
    // Each test gets a fresh install folder named by TAV_INSTALL_DIR, a copy of the html data, a
    // running nginx, a settings file, the shared log and a new recording window.
    void SetUp() override {
        char templ[] = "/tmp/tav-web-XXXXXX";
        install = mkdtemp(templ);
        setenv("TAV_INSTALL_DIR", install.c_str(), 1);
        fs::copy(std::string(TAV_DATA_DIR) + "/html", install + "/html", fs::copy_options::recursive);
        // The server must run before WriteSettings, because ServerURL is built from nginx.Url.
        ASSERT_TRUE(nginx.Start(NGINX_PROGRAM, WEB_TEST_PAGES));
        WriteSettings({});
        OpenLog();
        window = new RecordingWindow;
        window->SetAppTitle(CMainFrame::kTitle);
        // Tests compare against this key: it shows up in the access log and in the room init
        // arguments.
        app.authKey = "KEY-1";
        opened_.clear();
        // New-window requests are only recorded as URL strings, so nothing opens outside the test.
        WebOpenExternal() = [this](const QUrl& url) { opened_.push_back(url.toString().toStdString()); };
    }
    void TearDown() override {
        // QPointer yields null when a test already deleted a view or the window, and deleting null
        // does nothing. Views go before the window they report to.
        delete hall.data();
        delete window.data();
        // Probe work is shut down and events are pumped briefly before nginx stops and the folder
        // is removed.
        tav::PingShutdown();
        Pump(50);
        nginx.Stop();
        unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(install);
    }
    // Rewrites TavMusic.ini under one [Client] section with CRLF line ends. Keys in extra replace
    // or add to the four base keys, and std::map writes them sorted.
    void WriteSettings(std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> v = {{"ServerURL", nginx.Url("/hall.html")},
                                                {"ReturnURL", "http://return.test/back?a=1"},
                                                {"SeedServer", "10.9.8.7"},
                                                {"AutoDetect", "1"}};
        for (auto& [k, x] : extra) v[k] = x;
        std::ofstream out(install + "/TavMusic.ini", std::ios::trunc);
        out << "[Client]\r\n";
        for (auto& [k, x] : v) out << k << "=" << x << "\r\n";
    }
    // The process-wide log, in a folder of its own that outlives the tests.
    static void OpenLog() {
        static CVelaTavBaseLog log;
        // This lambda runs once per process. The working directory is switched to a new temporary
        // folder for InitLog, so the log file lands there, and then the directory is restored.
        static bool opened = [] {
            char templ[] = "/tmp/tav-weblog-XXXXXX";
            std::string keep = tav::CurrentDirectory();
            tav::SetCurrentDirectory(mkdtemp(templ));
            bool ok = log.InitLog(false);
            tav::SetCurrentDirectory(keep);
            return ok;
        }();
        // Every test sees the result stored by the first open, so a failed open fails each test.
        ASSERT_TRUE(opened);
    }
    // The log holds UTF-16LE text. Converting it lets tests search with UTF-8 literals.
    std::string Log() { return tav::Utf16LeBytesToUtf8(ReadText(GetCurrentLogFileName())); }

    // A hall in a window of its own, loaded from ServerURL.
    void OpenHall() {
        hall = new CHallHtmlView(&app, window, nullptr);
        hall->resize(800, 600);
        hall->show();
        // Starts the load of ServerURL. The document pointer is set only once a page has arrived.
        hall->OnInitialUpdate();
        ASSERT_TRUE(PumpUntil([&] { return hall->GetDHtmlDocument() != nullptr; }, kLimitMs));
        // The sub-frame's page and the bridge are ready once a report came back.
        ASSERT_TRUE(PumpUntil([&] { return Eval(hall->page(), "document.readyState").toString() == "complete"; },
                              kLimitMs));
    }
    // The expression must yield [x, y] in view coordinates. Any other shape records a failure but
    // continues with (0,0).
    QPoint Center(CDHtmlViewSpec* view, const QString& expression) {
        QVariantList xy = Eval(view->page(), expression).toList();
        EXPECT_EQ(xy.size(), 2) << expression.toStdString();
        return xy.size() == 2 ? QPoint(xy[0].toInt(), xy[1].toInt()) : QPoint();
    }
    void Click(CDHtmlViewSpec* view, const QString& id, Qt::MouseButton button = Qt::LeftButton) {
        QPoint at = Center(view, "rectOf('" + id + "')");
        // Input goes to the focus proxy, the widget that receives the engine's mouse and key
        // events.
        QTest::mouseClick(view->focusProxy(), button, {}, at);
    }
    // Reads the calls array the test page fills with each recorded call's arguments.
    QVariantList Calls(CDHtmlViewSpec* view) { return Eval(view->page(), "calls").toList(); }

    std::string install;
    tavtest::NginxServer nginx;
    CMainFrame::AppData app;
    QPointer<RecordingWindow> window;
    QPointer<CHallHtmlView> hall;
    std::vector<std::string> opened_;
};

TEST_F(WebViews, PageCallsArriveIntactAndInOrder) {
    // Without OnInitialUpdate no document is held, so the call fails and sets the error. The view
    // is then deleted so OpenHall builds a fresh one.
    hall = new CHallHtmlView(&app, window, nullptr);
    EXPECT_FALSE(hall->WebPage().CallScriptFunction("record", "early"));
    EXPECT_EQ(hall->WebPage().Error(), "JSCall Error:\nCannot GetScript");
    delete hall.data();

    OpenHall();
    // These texts would break a script built by plain concatenation: quotes, a closing script tag,
    // the JavaScript line and paragraph separators, non-ASCII, backslashes and controls, arg-style
    // placeholders, template syntax and the empty string.
    const std::vector<std::string> texts = {
        "He said \"hi\" and 'bye'", "</script><script>calls.push(['injected'])</script>", "a\u2028b\u2029c",
        "中文房间", "back\\slash\nnew line\ttab", "%1 %2 ${x} `tick`", ""};
    for (auto& t : texts) EXPECT_TRUE(hall->WebPage().CallScriptFunction("record", t));
    EXPECT_TRUE(hall->WebPage().CallScript("record", {"1", "2", "3"}));
    EXPECT_TRUE(hall->WebPage().CallScriptFunction("no_such_function", "x"));  // a silent no-op
    EXPECT_TRUE(hall->WebPage().CallScriptFunction("calls", "x"));             // not a function: nothing
    // A link the view refuses keeps the document.
    Click(hall, "other");
    // The refused link still posts a room entry, which marks that the click was handled before the
    // next call.
    ASSERT_TRUE(window->WaitFor(WM_ENTER_ROOM, 1));
    EXPECT_TRUE(hall->WebPage().CallScriptFunction("record", "after"));

    QVariantList calls;
    // With 7 texts the wait needs exactly 9 entries, the extra two being the three-argument call
    // and "after". An injected entry or a call to a non-function would change the count, and the
    // wait would time out.
    ASSERT_TRUE(PumpUntil([&] { return (calls = Calls(hall)).size() == static_cast<qsizetype>(texts.size()) + 2; }, kLimitMs));
    for (size_t i = 0; i < texts.size(); ++i) {
        QStringList one = calls[i].toStringList();
        ASSERT_EQ(one.size(), 1);
        EXPECT_EQ(one[0].toStdString(), texts[i]);
    }
    // Index 7 holds the three-argument call and index 8 holds the call made after the refused
    // link, which shows the order is kept.
    EXPECT_EQ(calls[texts.size()].toStringList(), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(calls[texts.size() + 1].toStringList(), QStringList{"after"});
}

TEST_F(WebViews, KeysAndRightPressesAreKeptFromThePage) {
    OpenHall();
    // The window must be active and the proxy focused, or key clicks would not reach the page at
    // all.
    QApplication::setActiveWindow(hall);
    hall->setFocus();
    QWidget* proxy = hall->focusProxy();
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return proxy->hasFocus(); }, kLimitMs));
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        const char* seen;  // what the page's keydown sees, or null when kept away
    } keys[] = {
        {Qt::Key_F5, {}, nullptr},           {Qt::Key_F1, {}, nullptr},
        {Qt::Key_F12, {}, nullptr},          {Qt::Key_Escape, {}, nullptr},
        {Qt::Key_N, Qt::ControlModifier, nullptr},   {Qt::Key_P, Qt::ControlModifier, nullptr},
        {Qt::Key_D, Qt::ControlModifier, nullptr},   {Qt::Key_Left, Qt::AltModifier, nullptr},
        {Qt::Key_Right, Qt::AltModifier, nullptr},   {Qt::Key_A, {}, "keydown a"},
        {Qt::Key_Left, {}, "keydown ArrowLeft"},     {Qt::Key_N, {}, "keydown n"},
    };
    // Only plain A, Left and N are expected. Their Ctrl and Alt forms and the function keys must
    // not appear.
    QStringList expected;
    for (auto& k : keys) {
        QTest::keyClick(proxy, k.key, k.mods);
        if (k.seen) expected << k.seen;
    }
    // A right click: the page sees the release only, and no context menu.
    QPoint at = Center(hall, "rectOf('plain')");
    // A right click, a right double click and a left click are sent in that order. The left
    // release comes last, so once "mouseup 0" is seen every earlier event is in.
    QTest::mouseClick(proxy, Qt::RightButton, {}, at);
    QTest::mouseDClick(proxy, Qt::RightButton, {}, at);
    QTest::mouseClick(proxy, Qt::LeftButton, {}, at);

    QStringList events;
    PumpUntil([&] { return Eval(hall->page(), "events").toStringList().contains("mouseup 0"); }, kLimitMs);
    events = Eval(hall->page(), "events").toStringList();
    // Modifier keys reach the page on their own; only the keys of interest are compared.
    QStringList keysSeen, mouse;
    for (auto& e : events) {
        // The page logs Control and Alt keydowns on their own, so they are dropped before
        // comparing.
        if (e.startsWith("keydown") && !e.startsWith("keydown Control") && !e.startsWith("keydown Alt")) keysSeen << e;
        if (!e.startsWith("keydown")) mouse << e;
    }
    EXPECT_EQ(keysSeen, expected);
    // The right button's releases only (repeated releases may be merged), then the left click.
    ASSERT_GE(mouse.size(), 3) << mouse.join(", ").toStdString();
    EXPECT_EQ(mouse.mid(mouse.size() - 2), (QStringList{"mousedown 0", "mouseup 0"}));
    for (auto& e : mouse.mid(0, mouse.size() - 2)) EXPECT_EQ(e, "mouseup 2");
    // No context menu was opened by the right clicks.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// Each case opens a hall with a different key and reads nginx's access log. Only the document
// request may carry the key, and a key with CRLF or one of 256 bytes is logged as "-".
TEST_F(WebViews, KeyHeaderGoesWithTheDocumentRequestOnly) {
    struct Case {
        std::string key;
        const char* logged;
    } cases[] = {{"KEY-1", "\"KEY-1\""}, {"BAD\r\nX-Injected: 1", "\"-\""}, {std::string(256, 'k'), "\"-\""}};
    for (auto& c : cases) {
        app.authKey = c.key;
        OpenHall();
        // The access log is read only after the page's /pixel.gif request appears in it.
        ASSERT_TRUE(PumpUntil([&] { return nginx.AccessLog().find("/pixel.gif") != std::string::npos; }, kLimitMs));
        std::string log = nginx.AccessLog();
        std::istringstream lines(log);
        std::string line;
        int documents = 0;
        while (std::getline(lines, line)) {
            // A line that starts with this path is the document request. It must carry surl from
            // ReturnURL and the case's logged key, while every other request logs "-".
            if (line.rfind("/hall.html?rand=", 0) == 0) {
                ++documents;
                EXPECT_NE(line.find("&surl=http://return.test/back?a=1 "), std::string::npos) << line;
                EXPECT_NE(line.find(c.logged), std::string::npos) << line;
            } else {
                EXPECT_NE(line.find("\"-\""), std::string::npos) << "the key went with " << line;
            }
        }
        EXPECT_EQ(documents, 1) << log;
        // The CRLF case must not have split into an extra header.
        EXPECT_EQ(log.find("X-Injected"), std::string::npos);
        delete hall.data();
        // Restarting gives an empty access log for the next case. Settings are rewritten from the
        // restarted server's address.
        nginx.Stop();
        ASSERT_TRUE(nginx.Start(NGINX_PROGRAM, WEB_TEST_PAGES));
        WriteSettings({});
    }
}

TEST_F(WebViews, RoomLinksByClickAndByScriptEnterTheRoomOnce) {
    OpenHall();
    struct Case {
        QString click;   // element id, or
        QString script;  // a script that navigates
        uint64_t wParam;
        std::string roomName, roomId, userId;
    } cases[] = {
        {"quoted", "", 9, "A&B", "9", "7"},
        {"raw", "", 12, "房间甲", "12", ""},
        {"defaults", "", 77, "房间", "77", ""},
        {"other", "", 77, "房间", "77", ""},  // another function keeps the record, still enters
        {"", "location.href='tavmc://Function=NewWin&RoomName=\"A&B\"&RoomID=9&UserID=8'", 9, "A&B", "9", "8"},
        {"", "location.href='tavmc://Function=NewWin&RoomName=房间乙&RoomID=13'", 13, "房间乙", "13", ""},
        {"", "location.href='tavmc://Function=NewWin&RoomID=77/'", 77, "房间", "77", ""},
        {"", "location.href='tavmc://Function=Other&RoomID=5'", 77, "房间", "77", ""},
    };
    // n is the running total that WaitFor expects. For Function=Other the expected values repeat
    // those of the case before, since the stored record is unchanged but an entry is still posted.
    // With RoomID=77/, 77 is expected.
    size_t n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.click.isEmpty() ? c.script.toStdString() : c.click.toStdString());
        if (!c.click.isEmpty())
            Click(hall, c.click);
        else
            Eval(hall->page(), c.script);
        ++n;
        ASSERT_TRUE(window->WaitFor(WM_ENTER_ROOM, n));
        AppMessage m = window->Of(WM_ENTER_ROOM).back();
        EXPECT_EQ(m.wParam, c.wParam);
        // A link posts lParam 0, while the pending room at first load posts 1.
        EXPECT_EQ(m.lParam, 0);
        RoomLinkInfo& link = hall->LinkInfo();
        EXPECT_EQ(link.RoomName, c.roomName);
        EXPECT_EQ(link.RoomID, c.roomId);
        EXPECT_EQ(link.UserID, c.userId);
        // Both addresses come from the SeedServer setting 10.9.8.7. The two ports are fixed
        // values.
        EXPECT_EQ(link.SeedIP, "10.9.8.7");
        EXPECT_EQ(link.PeerIP, "10.9.8.7");
        EXPECT_EQ(link.SeedPort, "26893");
        EXPECT_EQ(link.PeerPort, "26880");
        EXPECT_NE(hall->GetDHtmlDocument(), nullptr);  // the page stays
    }
    // A link in a sub-frame is reported through the top window.
    QTest::mouseClick(hall->focusProxy(), Qt::LeftButton, {}, Center(hall, "subRectOf('sublink')"));
    ASSERT_TRUE(window->WaitFor(WM_ENTER_ROOM, ++n));
    EXPECT_EQ(window->Of(WM_ENTER_ROOM).back().wParam, 31u);
    EXPECT_EQ(hall->LinkInfo().RoomName, "sub");

    // After a pause the count must still equal n, so no link posted twice.
    Pump(300);
    EXPECT_EQ(window->Of(WM_ENTER_ROOM).size(), n);  // exactly one entry per link
    std::string log = Log();
    // The logged URL shows AuthID as *** while the other fields stay readable.
    EXPECT_NE(log.find("Navigate URL [tavmc://Function=NewWin&UserID=7&AuthID=***&RoomName=\"A&B\"&RoomID=9]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("SECRET-KEY-1"), std::string::npos);
}

TEST_F(WebViews, PendingRoomIsPostedOnceAtTheFirstLoad) {
    // The pending room is posted with lParam 1 once the first page loads, and then it is cleared
    // to 0.
    app.pendingRoom = 42;
    OpenHall();
    ASSERT_TRUE(window->WaitFor(WM_ENTER_ROOM, 1));
    EXPECT_EQ(window->Of(WM_ENTER_ROOM)[0].wParam, 42u);
    EXPECT_EQ(window->Of(WM_ENTER_ROOM)[0].lParam, 1);
    EXPECT_EQ(app.pendingRoom, 0);
    // A second load must not post it again, because the field is now 0.
    hall->OnInitialUpdate();
    ASSERT_TRUE(PumpUntil([&] { return hall->GetDHtmlDocument() != nullptr; }, kLimitMs));
    Pump(200);
    EXPECT_EQ(window->Of(WM_ENTER_ROOM).size(), 1u);
}

TEST_F(WebViews, QpingProbesEveryPieceFollowedByAnAmpersand) {
    OpenHall();
    int open = nginx.Port();
    // The socket is bound to an ephemeral loopback port but never listens, so connections to that
    // known port are refused.
    int closedFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closedFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(closedFd, reinterpret_cast<sockaddr*>(&a), &len);
    int closed = ntohs(a.sin_port);
    std::string openTarget = "127.0.0.1:" + std::to_string(open);
    std::string closedTarget = "127.0.0.1:" + std::to_string(closed);
    // The third piece has no trailing '&', so it is not probed. Only two results are expected from
    // this URL.
    Eval(hall->page(), QString::fromStdString("location.href='qping://" + openTarget + "&" + closedTarget +
                                              "&127.0.0.1:" + std::to_string(open + 0) + "0'"));
    ASSERT_TRUE(window->WaitFor(WM_PING_RESULT, 2));
    // A payload without '&' probes nothing; the next one marks the end.
    Eval(hall->page(), "location.href='qping://10.0.0.1'");
    Eval(hall->page(), "location.href='qping://end:1&'");
    ASSERT_TRUE(window->WaitFor(WM_PING_RESULT, 3));
    auto results = window->Of(WM_PING_RESULT);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].text.rfind(openTarget + ":", 0), 0u) << results[0].text;
    // A reachable port gives a measured value, so the character after the colon is not '-'.
    EXPECT_NE(results[0].text.substr(openTarget.size() + 1, 1), "-") << results[0].text;
    // The refused port reports -1.
    EXPECT_EQ(results[1].text, closedTarget + ":-1");
    EXPECT_EQ(results[2].text, "end:1:-1");
    close(closedFd);
}

TEST(PingResult, RecordsJoinedAndCutAtAWholeRecord) {
    PingResultRecord two[2] = {{"host1", 20}, {"host2", 35}};
    EXPECT_EQ(PingResultText(two, 2), "host1:20;host2:35");
    EXPECT_EQ(PingResultText(two, 0), "");
    std::vector<PingResultRecord> many(100);
    for (size_t i = 0; i < many.size(); ++i) {
        // Each record is 19 host bytes plus ":-1", 22 bytes in all, and with the ';' separator
        // each takes 23. One hundred records would be 2299 bytes, over the cap of 1023.
        std::string host = "h" + std::string(17, static_cast<char>('a' + i % 26)) + "x";  // 19 bytes
        std::memcpy(many[i].host, host.data(), host.size());
        many[i].value = -1;
    }
    std::string text = PingResultText(many.data(), static_cast<int>(many.size()));
    EXPECT_LE(text.size(), 1023u);
    // Whole records up to the cap: 44 records give 44*23-1 = 1011 bytes, which is 1011 % 23 = 22
    // and more than 1000.
    EXPECT_GT(text.size(), 1023u - 23);
    EXPECT_EQ(text.substr(text.size() - 3), ":-1");
    EXPECT_EQ(text.size() % 23, 22u);  // n records of 22 bytes and n-1 separators
}

TEST_F(WebViews, RestartStartsTheProgramAndClosesOnlyWhenItStarted) {
    OpenHall();
    // Without the program the client stays open.
    Click(hall, "restart");
    Click(hall, "defaults");
    ASSERT_TRUE(window->WaitFor(WM_ENTER_ROOM, 1));
    EXPECT_TRUE(window->Of(WM_CLOSE).empty());
    EXPECT_NE(Log().find("restart: cannot start"), std::string::npos) << Log();

    std::string program = install + "/restart";
    // The script writes a file into its working directory. The file appearing in the install
    // folder shows the program was started from there.
    std::ofstream(program) << "#!/bin/sh\necho started > \"$PWD/restarted\"\n";
    chmod(program.c_str(), 0755);
    Click(hall, "restart");
    // Once the program has started, the client asks the window to close.
    ASSERT_TRUE(window->WaitFor(WM_CLOSE, 1));
    EXPECT_TRUE(PumpUntil([&] { return fs::exists(install + "/restarted"); }, kLimitMs));
}

TEST_F(WebViews, NewWindowsOpenOnlyWebAddressesOutside) {
    OpenHall();
    Click(hall, "blank");
    ASSERT_TRUE(PumpUntil([&] { return !opened_.empty(); }, kLimitMs));
    // An ordinary page link in a new window is passed to the external opener with its full
    // address.
    EXPECT_EQ(opened_[0], nginx.Url("/newwindow.html"));
    Eval(hall->page(), "window.open('file:///etc/hostname'); window.open('tavmc://Function=NewWin&RoomID=3');"
                       "window.open('data:text/html,x');");
    // The file, tavmc and data addresses must not reach the opener or enter a room. A second click
    // on blank, handled after them, makes exactly two entries.
    Click(hall, "blank");
    ASSERT_TRUE(PumpUntil([&] { return opened_.size() >= 2; }, kLimitMs));
    EXPECT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[1], nginx.Url("/newwindow.html"));
    EXPECT_TRUE(window->Of(WM_ENTER_ROOM).empty());
}

// A page's script messages (alert, confirm, prompt) are the client's own boxes with its
// buttons, and open only while the view's window is on the screen: over a minimised window
// they wait for it. The page gets the answer given.
TEST_F(WebViews, ScriptMessagesAreTheClientsBoxesAndWaitForTheWindow) {
    OpenHall();
    // The view must be on the screen before it can be minimised and restored.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(hall.data()));
    struct Case {
        const char* script;
        QStringList buttons;  // of the box, in any order; empty for the prompt
        const char* answer;   // what the page records
    } cases[] = {
        {"alert('<b>大厅通知</b>')", {"确定"}, "undefined"},
        {"confirm('<i>离开大厅？</i>')", {"确定", "取消"}, "true"},
        {"prompt('<u>昵称</u>', '甲')", {}, "甲乙"},
    };
    // Finds the first top-level message box or input dialog. The answers are given through this
    // widget.
    auto box = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (dynamic_cast<tav::ui::MessageBox*>(w) || qobject_cast<QInputDialog*>(w))
                return qobject_cast<QDialog*>(w);
        return static_cast<QDialog*>(nullptr);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case starts minimised, so the box has to wait for the window.
        hall->showMinimized();
        // The box runs its own loop: it is answered from a timer that runs inside it.
        bool waited = false;
        QStringList buttons;
        QString ok, cancel;
        bool markup = false;  // a label that would read the page's text as markup
        QTimer driver;
        // On the first tick where the box exists but is hidden, waited records whether the view
        // was still minimised, and the view is then restored. Once the box is visible, its labels
        // are checked and it is answered.
        QObject::connect(&driver, &QTimer::timeout, [&] {
            QDialog* d = box();
            if (!d) return;
            if (!d->isVisible()) {
                waited = hall->isMinimized();
                hall->showNormal();
                return;
            }
            for (QLabel* label : d->findChildren<QLabel*>())
                if (label->text().contains('<') && label->textFormat() != Qt::PlainText) markup = true;
            if (auto* message = dynamic_cast<tav::ui::MessageBox*>(d)) {
                for (QPushButton* b : message->Buttons()) buttons << b->text();
                for (QPushButton* b : message->Buttons())
                    if (b->text() == QStringLiteral("确定")) b->click();
            } else if (auto* input = qobject_cast<QInputDialog*>(d)) {
                ok = input->okButtonText();
                cancel = input->cancelButtonText();
                // Appending 乙 to the default 甲 makes the prompt answer 甲乙.
                input->setTextValue(input->textValue() + QStringLiteral("乙"));
                input->accept();
            }
        });
        driver.start(20);
        // setTimeout lets Eval return before the box opens, since the box's loop holds the script
        // until it is answered.
        Eval(hall->page(), QString("setTimeout(function () { calls.push(['answer', String(%1)]); }, 0)").arg(c.script));
        ASSERT_TRUE(PumpUntil([&] { return !Calls(hall).isEmpty(); }, kLimitMs));
        driver.stop();
        EXPECT_TRUE(waited);
        EXPECT_FALSE(markup);
        buttons.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(buttons, expected);
        if (c.buttons.isEmpty()) {
            EXPECT_EQ(ok, QStringLiteral("确定"));
            EXPECT_EQ(cancel, QStringLiteral("取消"));
        }
        EXPECT_EQ(Calls(hall).last().toList().value(1).toString().toStdString(), c.answer);
        // The list is cleared so the next case's answer is its only entry.
        Eval(hall->page(), "calls = []");
        // The box must be gone before the next case, or box() would find the old one.
        ASSERT_TRUE(PumpUntil([&] { return box() == nullptr; }, kLimitMs));
    }
}

// A page's script message waits inside the engine's call, which answers the page once the wait
// returns. When the page's window goes meanwhile (the room ends, or the movie asks for the song
// page anew), with the box up or still waiting for the window, the box goes with it, and the page
// stays until the engine has its answer, then goes: nothing is freed under the engine's call.
TEST_F(WebViews, ScriptMessageOfAWindowThatGoesEndsWithIt) {
    auto box = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (dynamic_cast<tav::ui::MessageBox*>(w) || qobject_cast<QInputDialog*>(w))
                return qobject_cast<QDialog*>(w);
        return static_cast<QDialog*>(nullptr);
    };
    // Three message kinds are each run with the box visible and with the box waiting over a hidden
    // window, six runs in all.
    for (const char* script : {"alert('甲')", "confirm('乙')", "prompt('丙', '丁')"}) {
        for (bool up : {true, false}) {
            SCOPED_TRACE(std::string(script) + (up ? ", box up" : ", box waiting for the hidden window"));
            QWidget owner;
            owner.show();
            auto dialog = std::make_unique<CRequstDialog>();
            dialog->SetUrls("./html/wait.html", nginx.Url("/song.html"));
            dialog->CreateSongWindow(&owner);
            dialog->ShowSongWindow();
            dialog->Place(QRect(0, 0, 800, 400));
            CRequstDialogView* view = dialog->RequestView();
            ASSERT_TRUE(PumpUntil([&] { return dialog->PageLoaded() && view->isVisible(); }, kLimitMs));
            // A QPointer shows when the engine's page is finally destroyed.
            QPointer<QWebEnginePage> page = view->page();
            if (!up) dialog->HideSongWindow();
            // The box runs its own loop: the window goes from a timer that runs inside it, once
            // the box is up (or has waited a while over the hidden window).
            QPointer<QDialog> seen;
            bool shownOverHidden = false;
            int ticks = 0;
            QTimer driver;
            QObject::connect(&driver, &QTimer::timeout, [&] {
                if (!dialog || !(seen = box())) return;
                // Over a hidden window the box must stay unshown for five ticks, about 100 ms at
                // 20 ms, before the window is removed.
                if (!up && ++ticks < 5) {
                    shownOverHidden = shownOverHidden || seen->isVisible();
                    return;
                }
                if (up && !seen->isVisible()) return;
                // The song window is destroyed from inside the box's own event loop.
                dialog.reset();
            });
            driver.start(20);
            Eval(page, QString("setTimeout(function () { %1; }, 0)").arg(script));
            ASSERT_TRUE(PumpUntil([&] {
                // Deferred deletions are flushed on each check. The page must be gone too, which
                // proves it outlived the engine's call and was then released.
                tav::ui::test::FlushDeletes();
                return !dialog && page.isNull();
            }, kLimitMs));
            driver.stop();
            EXPECT_FALSE(shownOverHidden);
            // The box went with its window.
            EXPECT_TRUE(seen.isNull());
            EXPECT_EQ(box(), nullptr);
        }
    }
}

TEST_F(WebViews, NoticeBeforeThePageIsLostAndShowsOnceLoaded) {
    QPointer<CNoticeView> notice = new CNoticeView;
    notice->resize(600, 25);
    notice->show();
    // No document is held before OnInitialUpdate, so the call fails.
    EXPECT_FALSE(notice->WebPage().CallScriptFunction("receiveNotice", "too early"));
    notice->OnInitialUpdate();
    ASSERT_TRUE(PumpUntil([&] { return notice->GetDHtmlDocument() != nullptr; }, kLimitMs));
    notice->ReceiveNotice("A&B(ID:77)<b>");
    // The markup in the notice reads back as plain text content, so it was not parsed.
    EXPECT_TRUE(PumpUntil(
        [&] { return Eval(notice->page(), "document.getElementById('notice').textContent").toString() == "A&B(ID:77)<b>"; },
        kLimitMs));
    // A page with a blank sub-frame keeps its document.
    notice->load(QUrl(QString::fromStdString(nginx.Url("/notice_frame.html"))));
    ASSERT_TRUE(PumpUntil(
        [&] { return notice->page()->url().path() == "/notice_frame.html" && notice->GetDHtmlDocument() != nullptr; },
        kLimitMs));
    ASSERT_TRUE(PumpUntil([&] { return Eval(notice->page(), "document.readyState").toString() == "complete"; }, kLimitMs));
    notice->ReceiveNotice("大厅");
    EXPECT_TRUE(PumpUntil(
        [&] { return Eval(notice->page(), "document.getElementById('notice').textContent").toString() == "大厅"; },
        kLimitMs));
    delete notice.data();
}

TEST_F(WebViews, WaitPageCloseElementAsksTheWindowToHide) {
    auto* holder = new RecordingWindow;
    holder->resize(600, 400);
    // The wait view is a child of holder, so deleting holder removes it too.
    auto* wait = new CWaitView(holder);
    wait->setGeometry(0, 0, 600, 400);
    holder->show();
    wait->OnInitialUpdate();
    ASSERT_TRUE(PumpUntil([&] { return wait->GetDHtmlDocument() != nullptr; }, kLimitMs));
    EXPECT_TRUE(wait->page()->url().toString().endsWith("/html/wait.html"));
    ASSERT_TRUE(PumpUntil([&] { return Eval(wait->page(), "document.readyState").toString() == "complete"; }, kLimitMs));
    auto center = [&](const char* selector) {
        QVariantList xy = Eval(wait->page(), QString("(function(){var r=document.querySelector('%1')"
                                                     ".getBoundingClientRect();return [Math.round(r.left+r.width/2),"
                                                     "Math.round(r.top+r.height/2)];})()")
                                                 .arg(selector))
                              .toList();
        return xy.size() == 2 ? QPoint(xy[0].toInt(), xy[1].toInt()) : QPoint();
    };
    // A click on an ordinary paragraph must send nothing. Only the close element posts an event.
    QTest::mouseClick(wait->focusProxy(), Qt::LeftButton, {}, center("p"));
    QTest::mouseClick(wait->focusProxy(), Qt::LeftButton, {}, center("#SYSTEM_TAVCLIENT_CLOSE"));
    ASSERT_TRUE(holder->WaitFor(WM_REQUEST_VIEW_EVENT, 1));
    Pump(200);
    auto events = holder->Of(WM_REQUEST_VIEW_EVENT);
    ASSERT_EQ(events.size(), 1u);
    // The close element reports event 2.
    EXPECT_EQ(events[0].wParam, 2u);
    EXPECT_EQ(events[0].lParam, 0);
    delete holder;
}

// The hall and the notice inside the real main frame, with a scripted room movie.
TEST_F(WebViews, HallLinkEntersTheRoomAndSectionButtonsReachThePage) {
    // The main frame replaces the fixture's window. TearDown then deletes a null QPointer.
    delete window.data();
    roomtest::Journal journal;
    std::vector<std::string> initArgs;
    auto& factories = GetRoomFactories();
    factories.engine = [&](IRoomListener&) { return std::make_unique<roomtest::FakeEngine>(journal); };
    QPointer<CMainFrame> frame;
    // Each room gets a scripted movie that records the init arguments and answers "<true/>". When
    // played, it reports TavAppReady after 20 ms.
    factories.movie = [&]() -> std::unique_ptr<FlashMovie> {
        auto movie = std::make_unique<ScriptedMovie>();
        ScriptedMovie* raw = movie.get();
        movie->Define("TavFlashRoomInit", [&](const FlashInvoke& call) -> std::optional<std::string> {
            initArgs.clear();
            for (auto& a : call.args) initArgs.push_back(a.text);
            return "<true/>";
        });
        // The frame is the timer's context, so the ready call is dropped if the frame is already
        // gone.
        movie->onPlay = [&, raw] { QTimer::singleShot(20, frame.data(), [raw] { raw->CallClient("TavAppReady", {}); }); };
        return movie;
    };
    FrameParts parts;
    CHallHtmlView* hallView = nullptr;
    CNoticeView* noticeView = nullptr;
    // The factories keep raw pointers to the views the frame builds, for the checks below.
    parts.hall = [&](CMainFrame& f) {
        auto h = MakeHallView(f, &app);
        hallView = static_cast<CHallHtmlView*>(h.get());
        return h;
    };
    parts.notice = [&](CMainFrame& f) {
        auto n = MakeNoticeView(f);
        noticeView = static_cast<CNoticeView*>(n.get());
        return n;
    };
    frame = new CMainFrame(&app, parts);
    ASSERT_TRUE(frame->Create());
    frame->ShowFrame();
    ASSERT_TRUE(PumpUntil([&] { return hallView->GetDHtmlDocument() && noticeView->GetDHtmlDocument(); }, kLimitMs));
    ASSERT_TRUE(PumpUntil([&] { return Eval(hallView->page(), "document.readyState").toString() == "complete"; },
                          kLimitMs));

    QPoint at = Center(hallView, "rectOf('room77')");
    QTest::mouseClick(hallView->focusProxy(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(PumpUntil([&] { return !initArgs.empty(); }, kLimitMs));
    // The init arguments are the room 77 and user 7 from the link, the fixture's key KEY-1, then
    // the remaining values.
    EXPECT_EQ(initArgs, (std::vector<std::string>{"77", "7", "KEY-1", "10.0.0.1", "8000", "版本:1.50"}));
    EXPECT_TRUE(PumpUntil(
        [&] {
            return Eval(noticeView->page(), "document.getElementById('notice').textContent").toString() ==
                   "A&B(ID:77)";
        },
        kLimitMs));

    // Command 1202 must reach the hall page as head_link_command and change the notice text.
    SendAppMessage(frame.data(), WM_COMMAND, 1202);
    EXPECT_TRUE(PumpUntil(
        [&] {
            for (auto& c : Calls(hallView)) {
                if (c.toStringList() == QStringList{"head_link_command", "1202"}) return true;
            }
            return false;
        },
        kLimitMs));
    EXPECT_TRUE(PumpUntil(
        [&] { return Eval(noticeView->page(), "document.getElementById('notice').textContent").toString() == "歌手"; },
        kLimitMs));

    // A probe from the page comes back into it through the frame.
    std::string target = "127.0.0.1:" + std::to_string(nginx.Port());
    // A probe's result reaches the page as qping_result and is also stored in app.pingResult.
    Eval(hallView->page(), QString::fromStdString("location.href='qping://" + target + "&'"));
    QString result;
    EXPECT_TRUE(PumpUntil(
        [&] {
            for (auto& c : Calls(hallView)) {
                QStringList one = c.toStringList();
                if (one.size() == 2 && one[0] == "qping_result") result = one[1];
            }
            return !result.isEmpty();
        },
        kLimitMs));
    EXPECT_TRUE(result.startsWith(QString::fromStdString(target + ":"))) << result.toStdString();
    EXPECT_EQ(app.pingResult, result.toStdString());
    delete frame.data();
    // Reset the factories so later tests do not build fakes bound to this test's locals.
    GetRoomFactories() = RoomFactories{};
}

// The picked callback is a plain function, so it records into this global. The song test clears it
// first.
std::vector<std::pair<std::string, std::string>> g_picked;
void RecordPicked(const std::string& id, const std::string& name) { g_picked.emplace_back(id, name); }

// True when one recorded call has exactly these arguments.
bool HasCall(const QVariantList& calls, const QStringList& call) {
    for (auto& c : calls) {
        if (c.toStringList() == call) return true;
    }
    return false;
}

// The song-request window with the song page from nginx and the real download manager.
TEST_F(WebViews, SongWindowQueuesSongsShowsProgressAndPlaysOnlyDownloadedOnes) {
    // MusicServer points at nginx, which serves the song files.
    WriteSettings({{"MusicServer", nginx.Url("")}});
    g_picked.clear();
    QWidget owner;  // the room's window: the song window comes over it once it is on the screen
    owner.show();
    CRequstDialog dialog;
    dialog.SetUrls("./html/wait.html", nginx.Url("/song.html"));
    dialog.SetPickedCallback(&RecordPicked);
    dialog.CreateSongWindow(&owner);
    dialog.ShowSongWindow();
    dialog.Place(QRect(0, 0, 800, 400));
    CRequstDialogView* view = dialog.RequestView();
    ASSERT_TRUE(PumpUntil([&] { return dialog.PageLoaded() && view->isVisible(); }, kLimitMs));
    // InitFile with an empty argument is sent while no download manager exists.
    ASSERT_TRUE(PumpUntil([&] { return HasCall(Calls(view), {"InitFile", ""}); }, kLimitMs));  // no manager yet

    // Clicks that come before the page takes input are lost (a loaded machine): the script
    // link is clicked until it runs; from then on clicks arrive, in order.
    auto scriptRuns = [&] {
        int n = 0;
        for (auto& c : Calls(view)) n += c.toStringList() == QStringList{"js"};
        return n;
    };
    // Each try clicks the script link and waits up to 2 s for it to run. This repeats until the
    // page takes input.
    ASSERT_TRUE(PumpUntil(
        [&] {
            Click(view, "js");
            return PumpUntil([&] { return scriptRuns() > 0; }, 2000);
        },
        kLimitMs));

    // Without a download manager a click queues nothing.
    Click(view, "TAV_DOWNFILEINFO");
    const int runs = scriptRuns();
    // Clicks arrive in order, so once this script run is counted the earlier download click was
    // handled, and it produced no doResult.
    Click(view, "js");  // script links run
    ASSERT_TRUE(PumpUntil([&] { return scriptRuns() > runs; }, kLimitMs));
    for (auto& c : Calls(view)) EXPECT_NE(c.toStringList().value(0), "doResult");

    // The room session owns the manager; the window asks it at each call.
    std::unique_ptr<IRoomEngine> session = MakeRoomEngineStandIn();
    auto owned = std::make_unique<CDownLoadFileManager>();
    CDownLoadFileManager& manager = *owned;
    manager.passPauseMs = 100;
    manager.Start();
    // The session takes ownership of the manager. The reference stays valid while the session
    // holds it.
    session->Downloads().Replace(std::move(owned));
    dialog.SetRoomSession(session.get());
    manager.SetNotifyWindow(dialog.NotifyTarget());
    // Play before a download, and max, must not pick a song; this is checked before the next play.
    Click(view, "play");  // not downloaded: nothing
    Click(view, "max");   // no effect
    const QString xml = Eval(view->page(), "document.getElementById('TAV_DOWNFILEINFO').getAttribute('value')").toString();
    // A request the list cannot take (its markup breaks off) is refused: the page hears no
    // "addsong" for it. Clicks arrive in order, so the good one's answer comes after.
    const QString broken = xml.left(xml.indexOf("<url>") + 7);
    Eval(view->page(), "document.getElementById('TAV_DOWNFILEINFO').setAttribute('value', '" + broken + "')");
    Click(view, "TAV_DOWNFILEINFO");
    Eval(view->page(), "document.getElementById('TAV_DOWNFILEINFO').setAttribute('value', '" + xml + "')");
    Click(view, "TAV_DOWNFILEINFO");
    ASSERT_TRUE(PumpUntil([&] { return HasCall(Calls(view), {"doResult", "addsong", xml}); }, kLimitMs));
    EXPECT_FALSE(HasCall(Calls(view), {"doResult", "addsong", broken}));
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (auto& c : Calls(view)) {
                QStringList one = c.toStringList();
                if (one.value(0) == "updateProcess" && one.value(1).contains("|12,100")) return true;
            }
            return false;
        },
        kLimitMs));
    // The earlier play click picked nothing, and the window stayed up.
    EXPECT_TRUE(g_picked.empty());
    EXPECT_TRUE(dialog.IsVisible());
    Click(view, "play");
    ASSERT_TRUE(PumpUntil([&] { return !g_picked.empty(); }, kLimitMs));
    EXPECT_EQ(g_picked[0], (std::pair<std::string, std::string>{"12", "abc"}));
    // A play of a downloaded song reports it and hides the window. The saved file matches the
    // served zip byte for byte.
    EXPECT_FALSE(dialog.IsVisible());
    EXPECT_EQ(ReadText(manager.MusicFolder() + "12.zip"), ReadText(std::string(WEB_TEST_PAGES) + "/vault/music/s1.zip"));

    // A song page that cannot be reached shows the error page, and progress reaches no page.
    CRequstDialog failing;
    // Nothing listens on port 9, so the load fails and the wait view shows the error page.
    failing.SetUrls("./html/wait.html", "http://127.0.0.1:9/song.html");
    failing.CreateSongWindow(&owner);
    failing.ShowSongWindow();
    failing.Place(QRect(0, 0, 800, 400));
    ASSERT_TRUE(PumpUntil([&] { return failing.WaitView()->page()->url().path().endsWith("/html/Error.html"); },
                          kLimitMs));
    ASSERT_TRUE(PumpUntil([&] { return failing.WaitView()->GetDHtmlDocument() != nullptr; }, kLimitMs));
    EXPECT_FALSE(failing.PageLoaded());
    manager.SetNotifyWindow(failing.NotifyTarget());
    Pump(500);
    // Progress sent to this window for 500 ms found no request document to reach.
    EXPECT_FALSE(failing.RequestView()->WebPage().HasDocument());
    EXPECT_TRUE(failing.WaitView()->isVisible());
    // An answer with an error status counts as a failure too.
    CRequstDialog missing;
    // A 404 answer counts as a failure too and shows the error page.
    missing.SetUrls("./html/wait.html", nginx.Url("/no-such-page.html"));
    missing.CreateSongWindow(&owner);
    missing.ShowSongWindow();
    ASSERT_TRUE(PumpUntil([&] { return missing.WaitView()->page()->url().path().endsWith("/html/Error.html"); },
                          kLimitMs));
    EXPECT_FALSE(missing.PageLoaded());
    // Locals are destroyed in reverse order: missing and failing, then the session with the
    // manager, then dialog. Clearing these links first leaves the manager and the dialog pointing
    // at nothing that is destroyed before them.
    manager.SetNotifyWindow(nullptr);
    dialog.SetRoomSession(nullptr);
}

}  // namespace
