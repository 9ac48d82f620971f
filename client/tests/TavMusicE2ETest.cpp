// The real client program on its own Xvfb display, against the login service double.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <optional>
#include <set>
#include <sstream>

#include "client/base/PasswordStroage.h"
#include "client/skin/Q507CtrlEx.h"
#include "client/skin/tests/SkinFixture.h"
#include "client/tests/AppTestSupport.h"
#include "common/TextConv.h"
#include "platform/Instance.h"
#include "tests/NginxServer.h"
#include "tests/XvfbDisplay.h"

using namespace apptest;

namespace {

constexpr const char kFrameTitle[] = "Ravo在线KTV";
constexpr const char kDialogTitle[] = "TavMusic";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Output of a fixed command (no outside text in it).
std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class TavMusicE2E : public ::testing::Test {
protected:
    void SetUp() override {
        root = MakeTempDir("e2e");
        install = root + "/install";
        for (const char* sub : {"/config", "/data", "/registry", "/run"}) fs::create_directories(root + sub);
        chmod((root + "/run").c_str(), 0700);
        fs::create_directories(install);
        for (const char* sub : {"Skin", "BMP", "RoomShow", "html"})
            fs::copy(std::string(TAV_INSTALL_BIN) + "/" + sub, install + "/" + sub, fs::copy_options::recursive);
        env.push_back({"TAV_INSTALL_DIR", install});
        env.push_back({"TAV_REGISTRY_DIR", root + "/registry"});
        env.push_back({"XDG_CONFIG_HOME", root + "/config"});
        env.push_back({"XDG_DATA_HOME", root + "/data"});
        env.push_back({"XDG_RUNTIME_DIR", root + "/run"});
        env.push_back({"QT_QPA_PLATFORM", "xcb"});
        env.push_back({"no_proxy", "127.0.0.1,localhost"});
        env.push_back({"NO_PROXY", "127.0.0.1,localhost"});
        // The browser engine's sandbox cannot run as root (CI).
        env.push_back({"QTWEBENGINE_DISABLE_SANDBOX", "1"});
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        StartDisplay();
        port = StartLoginDouble(service, root);
        ASSERT_GT(port, 0) << "the login service double did not start (did npm ci run in tests/?)";
    }
    void TearDown() override {
        client.Stop();
        second.Stop();
        service.Stop();
        wm.Stop();
        xvfb.Stop();
        fs::remove_all(root);
    }

    void StartDisplay() { ASSERT_TRUE(xvfb.Adopt(tavtest::StartXvfbDisplay(screen))) << "Xvfb did not start"; }
    void StartWindowManager(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "--sm-disable");
        ASSERT_TRUE(wm.Start("/usr/bin/openbox", args));
    }

    void Settings(std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> values = {{"AutoUpdate", "0"},
                                                     {"AutoDetect", "1"},
                                                     {"HessionObject", "127.0.0.1:" + std::to_string(port)},
                                                     {"LoginObject", "/svc/login"},
                                                     {"QueryObject", "/svc/query"},
                                                     {"ServerURL", hallUrl}};
        for (auto& [k, v] : extra) values[k] = v;
        WriteSettings(install, values);
    }
    // alice logs in by herself from the password store.
    void StoreAutoLogin() {
        CPasswordStroage store(install);
        store.SetAt("alice", "secret");
        store.lastUser = "alice";
        store.autoLogin = true;
        ASSERT_TRUE(store.Save());
    }
    std::string Log() {
        std::string text;
        if (!fs::exists(install + "/log")) return text;
        for (auto& f : fs::directory_iterator(install + "/log")) text += tav::Utf16LeBytesToUtf8(ReadFile(f.path()));
        return text;
    }
    bool LogHas(const std::string& line, int timeoutMs = tavtest::kHelperWaitMs) {
        return tavtest::WaitHelperReady(
            client.Pid(), [&] { return Log().find(line) != std::string::npos; }, timeoutMs);
    }
    std::string WindowId(const char* title) {
        std::string out = Capture(std::string("xdotool search --name '^") + title + "$'");
        return out.substr(0, out.find('\n'));
    }
    std::string WindowState(const std::string& id) { return Capture("xprop -id " + id + " WM_STATE"); }
    // The window of that title that the X server shows (mapped and viewable); empty when none.
    std::string VisibleWindow(const char* title) {
        std::string out = Capture(std::string("xdotool search --onlyvisible --name '^") + title + "$'");
        return out.substr(0, out.find('\n'));
    }
    // Ends the program as the session's end does: at once and cleanly.
    void Stop() {
        client.Signal(SIGTERM);
        int code = -1;
        EXPECT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code));
        EXPECT_EQ(code, 0);
    }
    // Minimised by the window manager, as by the window's minimise button.
    void Minimise(const std::string& id) {
        Capture("xdotool windowminimize " + id);
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(),
                                             [&] { return WindowState(id).find("Iconic") != std::string::npos; }))
            << WindowState(id);
    }
    // Writes the X server's events of the root window's children (maps and unmaps, in its own
    // order) into events, and returns once xev listens.
    void WatchMaps(Child& xev, const std::string& events) {
        ASSERT_TRUE(xev.Start("/bin/sh", {"-c", "exec stdbuf -oL xev -root -event substructure -event property >\"$1\"",
                                          "sh", events}));
        // Listening once it reports a property set on the root window.
        ASSERT_TRUE(WaitFor(
            [&] {
                Capture("xprop -root -f _TAV_XEV_READY 8s -set _TAV_XEV_READY 1");
                return ReadFile(events).find("_TAV_XEV_READY") != std::string::npos;
            },
            20000));
    }
    // The program started once more, which only brings the running one back and ends.
    void StartAgain() {
        ASSERT_TRUE(second.Start(TAVMUSIC, {"q507://Function=NewWin&UserID=101&AuthID=KEY-alice&"}));
        int code = -1;
        ASSERT_TRUE(second.Wait(tavtest::kHelperWaitMs, &code));
        EXPECT_EQ(code, 0);
    }

    // The frame's position and size on the screen.
    QRect Geometry(const std::string& id) {
        std::string out = Capture("xdotool getwindowgeometry --shell " + id);
        auto value = [&](const char* key) {
            size_t at = out.find(std::string(key) + "=");
            return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + strlen(key) + 1);
        };
        return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
    }
    // A picture of the whole screen, taken by ImageMagick.
    QImage Screenshot() {
        std::string path = root + "/screen.png";
        fs::remove(path);
        Capture("import -window root png:" + path);
        QImage shot(QString::fromStdString(path));
        if (const char* keep = getenv("TAV_SCREENSHOT")) shot.save(keep);
        return shot;
    }
    // Starts the program with an accepted link and waits for its frame to be shown.
    std::string StartFrame() {
        Settings({});
        EXPECT_TRUE(client.Start(TAVMUSIC, {"q507://Function=NewWin&UserID=101&AuthID=KEY-alice&"}));
        std::string id;
        EXPECT_TRUE(WaitFor([&] { return !(id = WindowId(kFrameTitle)).empty(); }, 60000)) << Log() << DisplayState();
        EXPECT_TRUE(WaitFor([&] { return Capture("xwininfo -id " + id).find("IsViewable") != std::string::npos; }, 60000));
        return id;
    }
    // Whether the display still runs and answers, for a failure that may be the display's.
    std::string DisplayState() {
        std::string answer = Capture("xdpyinfo 2>&1 | head -2");
        return std::string("\ndisplay ") + (getenv("DISPLAY") ? getenv("DISPLAY") : "(none)") +
               (xvfb.Running() ? ", Xvfb running" : ", Xvfb ended") + "; xdpyinfo: " + answer;
    }
    // The screen pixel at a point of the frame, once the frame has painted it.
    QColor FramePixel(const std::string& id, QPoint at, QColor expected) {
        QColor seen;
        WaitFor(
            [&] {
                QRect g = Geometry(id);
                QImage shot = Screenshot();
                QPoint p = g.topLeft() + at;
                if (shot.isNull() || !shot.rect().contains(p)) return false;
                seen = QColor(shot.pixel(p));
                return seen == expected;
            },
            60000);
        return seen;
    }

    std::string screen = "1280x1024x24";
    std::string root, install;
    std::vector<std::pair<std::string, std::string>> env;
    Child xvfb, wm, service, client, second;
    int port = 0;
    // Nothing listens there unless a test serves the hall.
    std::string hallUrl = "http://127.0.0.1:9/hall.html";
};

TEST_F(TavMusicE2E, AcceptedLinkEntersTheRoomWithoutTheDialog) {
    Settings({});
    ASSERT_TRUE(client.Start(TAVMUSIC, {"q507://Function=NewWin&RoomID=5&UserID=101&AuthID=KEY-alice&RoomName=R"}));
    bool dialogSeen = false;
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
        dialogSeen = dialogSeen || tav::WindowExists(kDialogTitle);
        return tav::WindowExists(kFrameTitle);
    }))
        << Log();
    EXPECT_FALSE(dialogSeen);
    EXPECT_TRUE(LogHas("enter room [5] from the command line")) << Log();
    // Once: only the hall enters the command line's room.
    EXPECT_TRUE(LogHas("[FLASH]no movie player is configured")) << Log();
    EXPECT_EQ(Count(Log(), "enter room ["), 1u) << Log();
    EXPECT_EQ(Count(Log(), "[FLASH]no movie player is configured"), 1u) << Log();
    // The room view takes it up (no movie player is configured here).
    EXPECT_TRUE(LogHas("no movie player is configured")) << Log();

    client.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code));
    EXPECT_EQ(code, 0);
    std::string log = Log();
    EXPECT_NE(log.find("TavMusicApp Exit"), std::string::npos);
    EXPECT_NE(log.find("command: [Function=NewWin&RoomID=5&UserID=101&AuthID=***&RoomName=R]"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("KEY-alice"), std::string::npos);
}

// The hall comes from ServerURL with the key in its header, and a click on a room link in
// it enters that room.
TEST_F(TavMusicE2E, HallFromServerUrlWithTheKeyAndAClickedRoomLinkEntersTheRoom) {
    tavtest::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(NGINX_PROGRAM, WEB_TEST_PAGES));
    hallUrl = nginx.Url("/hall.html");
    Settings({});
    ASSERT_TRUE(client.Start(TAVMUSIC, {"q507://Function=NewWin&UserID=101&AuthID=KEY-alice&"}));
    ASSERT_TRUE(WaitFor([] { return tav::WindowExists(kFrameTitle); }, 20000)) << Log();
    ASSERT_TRUE(WaitFor([&] { return nginx.AccessLog().find("/pixel.gif") != std::string::npos; }, 60000))
        << nginx.AccessLog();
    std::string access = nginx.AccessLog();
    EXPECT_NE(access.find("/hall.html?rand="), std::string::npos) << access;
    EXPECT_EQ(Count(access, "\"KEY-alice\""), 1u) << access;
    size_t key = access.find("\"KEY-alice\"");
    size_t line = key == std::string::npos ? 0 : access.rfind('\n', key);
    line = line == std::string::npos ? 0 : line + 1;
    EXPECT_EQ(access.compare(line, 16, "/hall.html?rand="), 0) << access;

    std::string id;
    ASSERT_TRUE(WaitFor([&] { return !(id = WindowId(kFrameTitle)).empty(); }, 10000));
    // The link "room77" of the test hall: its middle lies 118 px into the hall, which
    // starts below the caption (48 px) and the notice line (25 px).
    EXPECT_FALSE(LogHas("[FLASH]no movie player is configured", 500));
    Capture("xdotool mousemove --window " + id + " 150 191 click 1");
    EXPECT_TRUE(LogHas("RoomID=77]", 30000)) << Log();
    EXPECT_TRUE(LogHas("[FLASH]no movie player is configured", 30000)) << Log();
    EXPECT_EQ(Log().find("KEY-alice"), std::string::npos);
    Stop();
}

TEST_F(TavMusicE2E, StaleLinkKeyLeadsToTheDialogAndTheStoredLoginReachesTheFrame) {
    Settings({});
    ASSERT_NO_FATAL_FAILURE(StoreAutoLogin());

    ASSERT_TRUE(client.Start(TAVMUSIC, {"q507://Function=NewWin&RoomID=6&UserID=999&AuthID=STALE&"}));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return !VisibleWindow(kDialogTitle).empty(); })) << Log();
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return !VisibleWindow(kFrameTitle).empty(); })) << Log();
    // The dialog leaves the screen once the frame has taken its place.
    EXPECT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return VisibleWindow(kDialogTitle).empty(); }));
    EXPECT_TRUE(LogHas("enter room [6] from the command line")) << Log();
    client.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Log().find("KEY-alice"), std::string::npos);
}

// Top-level windows mapped and unmapped, in the X server's order, from the output of
// "xev -root -event substructure": (true for a map, window id).
std::vector<std::pair<bool, unsigned long>> MapEvents(const std::string& text) {
    std::vector<std::pair<bool, unsigned long>> out;
    std::istringstream in(text);
    std::string line;
    int pending = -1;  // the kind of the event whose second line comes next
    while (std::getline(in, line)) {
        if (line.rfind("MapNotify event", 0) == 0 || line.rfind("UnmapNotify event", 0) == 0) {
            pending = line[0] == 'M' ? 1 : 0;
        } else if (pending != -1) {
            size_t at = line.find(", window 0x");
            if (at != std::string::npos) out.push_back({pending == 1, std::stoul(line.substr(at + 9), nullptr, 16)});
            pending = -1;
        }
    }
    return out;
}

// From the login to the frame something of the program is on the screen all the time: told
// from the X server's own order of maps and unmaps, which no polling can miss.
TEST_F(TavMusicE2E, LoginDialogStaysUntilTheFrameShows) {
    Settings({});
    ASSERT_NO_FATAL_FAILURE(StoreAutoLogin());
    const std::string events = root + "/xev.txt";
    Child xev;
    ASSERT_NO_FATAL_FAILURE(WatchMaps(xev, events));
    ASSERT_TRUE(client.Start(TAVMUSIC, {}));
    unsigned long frame = 0;
    auto frameMapped = [&] {
        for (auto& [map, id] : MapEvents(ReadFile(events)))
            if (map && id == frame) return true;
        return false;
    };
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
        std::string id = WindowId(kFrameTitle);
        if (!id.empty()) frame = std::stoul(id);
        return frame != 0 && frameMapped();
    })) << Log();

    std::set<unsigned long> shown;
    bool before = false, gap = false;
    for (auto& [map, id] : MapEvents(ReadFile(events))) {
        if (map && id == frame) break;
        if (map) {
            shown.insert(id);
            before = true;
        } else {
            shown.erase(id);
            gap = gap || (before && shown.empty());
        }
    }
    EXPECT_TRUE(before) << "nothing was shown before the frame\n" << ReadFile(events);
    EXPECT_FALSE(gap) << "nothing of the program was on the screen for a while before the frame\n" << ReadFile(events);
    client.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code));
    EXPECT_EQ(code, 0);
}

// Started as root without a word about the browser sandbox (as the link handler starts
// it), the program turns the sandbox off itself and says so, as the run script does.
TEST_F(TavMusicE2E, AsRootTheBrowserSandboxIsTurnedOffAndSaidSo) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes the browser engine refuse its sandbox";
    unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    Settings({});
    const std::string said = "running as root, so the web views run without the browser sandbox";
    const std::string err = root + "/stderr.txt";
    ASSERT_TRUE(client.Start("/bin/sh", {"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", err, TAVMUSIC,
                                         "q507://Function=NewWin&UserID=101&AuthID=KEY-alice&"}));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [] { return tav::WindowExists(kFrameTitle); }))
        << Log() << ReadFile(err);
    EXPECT_TRUE(LogHas(said)) << Log();
    client.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code));
    EXPECT_EQ(code, 0) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find(said), std::string::npos) << ReadFile(err);
}

TEST_F(TavMusicE2E, ClosingTheDialogEndsTheProgram) {
    Settings({});
    ASSERT_TRUE(client.Start(TAVMUSIC, {}));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [] { return tav::WindowExists(kDialogTitle); })) << Log();
    client.Signal(SIGTERM);  // the dialog is cancelled, as by its close button
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(tav::WindowExists(kFrameTitle));
    EXPECT_NE(Log().find("TavMusicApp Exit"), std::string::npos) << Log();
}

TEST_F(TavMusicE2E, SecondStartRestoresTheMinimisedFirst) {
    StartWindowManager();
    Settings({});
    const std::string link = "q507://Function=NewWin&UserID=101&AuthID=KEY-alice&";
    ASSERT_TRUE(client.Start(TAVMUSIC, {link}));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [] { return tav::WindowExists(kFrameTitle); })) << Log();
    std::string id;
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return !(id = WindowId(kFrameTitle)).empty(); }));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(),
                                         [&] { return WindowState(id).find("Normal") != std::string::npos; }))
        << WindowState(id);
    ASSERT_NO_FATAL_FAILURE(Minimise(id));
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    EXPECT_TRUE(tavtest::WaitHelperReady(client.Pid(),
                                         [&] { return WindowState(id).find("Normal") != std::string::npos; }))
        << WindowState(id);
    EXPECT_TRUE(client.Running());
}

TEST_F(TavMusicE2E, DownloadedUpdateIsHandedOverToTheUpdater) {
    std::string service = root + "/update-service";
    WriteFile(service + "/readme.txt", "new text");
    // b4e46404: the CRC-32 of "new text".
    WriteFile(service + "/update.lst", "readme.txt\t8\tb4e46404\n");
    Child http;
    int updatePort = StartUpdateServer(http, service, root + "/update.port");
    ASSERT_GT(updatePort, 0);
    fs::copy_file(FAKE_UPDATER, install + "/TavUpdate");
    Settings({{"AutoUpdate", "1"}, {"UpdateURL", "http://127.0.0.1:" + std::to_string(updatePort) + "/"}});

    ASSERT_TRUE(client.Start(TAVMUSIC, {}));
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code)) << Log();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(tav::WindowExists(kFrameTitle));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(install + "/updater.txt"); }, tavtest::kHelperWaitMs)) << Log();
    EXPECT_EQ(ReadFile(install + "/updater.txt"), "args: TavMusic\ngone\n");
    EXPECT_EQ(ReadFile(install + "/update/readme.txt"), "new text");
    std::string manifest = ReadFile(install + "/q507.tmp");
    EXPECT_NE(manifest.find("<updatedir>readme.txt</updatedir>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("<crc>b4e46404</crc>"), std::string::npos) << manifest;
}

TEST_F(TavMusicE2E, UnfinishedUpdateIsHandedToTheUpdaterBeforeTheDialog) {
    Settings({});
    fs::copy_file(FAKE_UPDATER, install + "/TavUpdate");
    WriteFile(install + "/update.journal", "tavupdate journal 1\nnew a.txt\n");
    ASSERT_TRUE(client.Start(TAVMUSIC, {}));
    bool dialogSeen = false;
    int code = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            dialogSeen = dialogSeen || tav::WindowExists(kDialogTitle);
            return client.Wait(0, &code);
        },
        tavtest::kHelperWaitMs));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(dialogSeen);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(install + "/updater.txt"); }, tavtest::kHelperWaitMs));
    EXPECT_EQ(ReadFile(install + "/updater.txt"), "args: TavMusic\ngone\n");
}

TEST_F(TavMusicE2E, DownloadedUpdateIsAppliedByTheRealUpdater) {
    std::string service = root + "/update-service";
    WriteFile(service + "/readme.txt", "new text");
    WriteFile(service + "/update.lst", "readme.txt\t8\tb4e46404\n");
    Child http;
    int updatePort = StartUpdateServer(http, service, root + "/update.port");
    ASSERT_GT(updatePort, 0);
    WriteFile(install + "/readme.txt", "old text");
    fs::copy_file(TAVUPDATE, install + "/TavUpdate");
    // The updater starts the client again: here a stand-in that leaves a mark.
    WriteFile(install + "/TavMusic", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo restarted > restarted.txt\n");
    fs::permissions(install + "/TavMusic", fs::perms(0755));
    Settings({{"AutoUpdate", "1"}, {"UpdateURL", "http://127.0.0.1:" + std::to_string(updatePort) + "/"}});

    ASSERT_TRUE(client.Start(TAVMUSIC, {}));
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code)) << Log();
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(install + "/restarted.txt"); }, tavtest::kHelperWaitMs)) << Log();
    EXPECT_EQ(ReadFile(install + "/readme.txt"), "new text");
    EXPECT_FALSE(fs::exists(install + "/q507.tmp"));
    EXPECT_NE(ReadFile(install + "/update.upx").find("<updatedir>readme.txt</updatedir>"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(install + "/update"));
    EXPECT_TRUE(fs::is_empty(install + "/backup"));
    EXPECT_FALSE(fs::exists(install + "/update.journal"));
}

TEST_F(TavMusicE2E, FixtureSkinIsOnTheScreen) {
    const std::string skin = install + "/Skin/Default";
    fs::remove_all(skin);
    std::string controls = skintest::ButtonXml(1200, "left", 200, 0, 60, 30) +
                           skintest::ButtonXml(1201, "left", 270, 0, 60, 30) +
                           skintest::ButtonXml(61536, "topright", 4, 2, 39, 20);
    skintest::WriteSkin(skin, 60, controls, {1200, 1201, 61536}, "<window width=\"800\" height=\"500\"/>");
    std::string id = StartFrame();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Geometry(id).size(), QSize(800, 500));
    struct Point {
        const char* what;
        QPoint at;
        QColor colour;
    } points[] = {
        {"background", {600, 30}, skintest::kBack},
        {"left edge", {3, 30}, skintest::kLeft},
        {"right edge", {800 - 4, 40}, skintest::kRight},
        {"logo", {120, 20}, skintest::kLogo},
        {"close button", {800 - 4 - 39 + 20, 12}, skintest::StateColour(61536, 0)},
        {"hall button, active", {230, 30}, skintest::StateColour(1200, 1)},
        {"other section button", {300, 30}, skintest::StateColour(1201, 0)},
    };
    for (auto& p : points) EXPECT_EQ(FramePixel(id, p.at, p.colour), p.colour) << p.what;
    Stop();
}

TEST_F(TavMusicE2E, ShippedSkinMatchesItsPictures) {
    std::string id = StartFrame();
    ASSERT_FALSE(id.empty());
    const std::string dir = install + "/Skin/Default/caption/";
    auto png = [&](const char* name, int x, int y) {
        return QColor(QImage(QString::fromStdString(dir + name)).pixel(x, y));
    };
    const int w = Geometry(id).width();
    struct Point {
        const char* what;
        QPoint at;
        QColor colour;
    } points[] = {
        {"background", {670, 30}, png("back.png", 0, 30)},
        {"left edge", {2, 30}, png("left.png", 2, 30)},
        {"right edge", {w - 3, 30}, png("right.png", 2, 30)},
        {"top strip", {670, 1}, png("top.png", 0, 1)},
    };
    for (auto& p : points) EXPECT_EQ(FramePixel(id, p.at, p.colour), p.colour) << p.what;
    Stop();
}

TEST_F(TavMusicE2E, CaptionDoubleClickMaximisesAndCloseButtonEnds) {
    StartWindowManager();
    std::string id = StartFrame();
    ASSERT_FALSE(id.empty());
    QRect g = Geometry(id);
    auto maximised = [&] { return Capture("xprop -id " + id + " _NET_WM_STATE").find("MAXIMIZED_VERT") != std::string::npos; };
    EXPECT_FALSE(maximised());
    // An empty part of the caption: between the section buttons and the search box. The two
    // clicks count as one double click only within the double-click time, which a loaded
    // machine can overrun: the gesture is tried again until the window is maximised.
    bool done = false;
    for (int i = 0; i < 10 && !done; ++i) {
        Capture("xdotool mousemove " + std::to_string(g.x() + 670) + " " + std::to_string(g.y() + 30) +
                " click --repeat 2 --delay 100 1");
        done = WaitFor(maximised, 6000);
    }
    ASSERT_TRUE(done) << Capture("xprop -id " + id + " _NET_WM_STATE");
    g = Geometry(id);
    // The close button: 39 x 20, 4 from the right edge, 2 from the top.
    Capture("xdotool mousemove " + std::to_string(g.x() + g.width() - 4 - 20) + " " + std::to_string(g.y() + 12) +
            " click 1");
    int code = -1;
    ASSERT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code)) << Log();
    EXPECT_EQ(code, 0);
}

// The road's movies as the rooms' movie players, driven from here: each tells what happens as
// JSON lines over a Unix socket of ours, and calls the client's functions when told to. The
// players are known by the order in which they connect (0 the first).
class MovieControl {
public:
    MovieControl() = default;
    MovieControl(const MovieControl&) = delete;
    MovieControl& operator=(const MovieControl&) = delete;
    ~MovieControl() {
        for (auto& p : players_) close(p.fd);
        if (listen_ >= 0) close(listen_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    // Listens at path and names it to the programs started after this (ROAD_MOVIE_CONTROL).
    bool Listen(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_, 8) != 0)
            return false;
        path_ = path;
        setenv("ROAD_MOVIE_CONTROL", path.c_str(), 1);
        return true;
    }
    size_t Count() {
        Read();
        return players_.size();
    }
    bool Has(const std::string& text, size_t n = 0) {
        Read();
        return n < players_.size() && players_[n].told.find(text) != std::string::npos;
    }
    // The player's process, from its "play" event; 0 before.
    pid_t PlayerPid(size_t n = 0) {
        Read();
        if (n >= players_.size()) return 0;
        const size_t at = players_[n].told.find("\"pid\": ");
        return at == std::string::npos ? 0 : std::atoi(players_[n].told.c_str() + at + 7);
    }
    // The movie calls the client's function with these XML arguments.
    bool Call(const std::string& name, const std::vector<std::string>& args = {}, size_t n = 0) {
        Read();
        if (n >= players_.size()) return false;
        std::string line = "{\"call\": \"" + name + "\", \"args\": [";
        for (size_t i = 0; i < args.size(); ++i) line += (i ? ", \"" : "\"") + args[i] + "\"";
        line += "]}\n";
        return send(players_[n].fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }

private:
    // Takes the players that connected and what they have told.
    void Read() {
        for (int fd; (fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
            players_.push_back({fd, {}});
        char buf[4096];
        for (auto& p : players_)
            for (ssize_t got; (got = recv(p.fd, buf, sizeof buf, 0)) > 0;) p.told.append(buf, static_cast<size_t>(got));
    }
    struct Player {
        int fd;
        std::string told;
    };
    int listen_ = -1;
    std::string path_;
    std::vector<Player> players_;
};

// A hall page and a song page of the test's own, served by nginx from a folder of the test. Each
// takes the test's orders one at a time, each from a numbered file of its own it polls for:
// "go <link>" follows the link, "alert <text>" shows the text as a page's message, "confirm <text>"
// and "prompt <text>" ask with it. A song page
// starts at the order named when it was asked for (each song window loads it anew). The access
// log tells which order it took.
class OrderedHall {
public:
    bool Start(const std::string& folder) {
        folder_ = folder;
        fs::create_directories(folder);
        WriteFile(folder + "/hall.html", kPage);
        WriteFile(folder + "/song.html", kPage);
        return nginx_.Start(NGINX_PROGRAM, folder, {}, "$uri $status");
    }
    std::string Url() const { return nginx_.Url("/hall.html"); }
    std::string SongUrl() const { return nginx_.Url("/song.html"); }
    // The page runs: it asks for its next order.
    bool Polling() const { return Looked("/order" + std::to_string(orders_ + 1) + ".txt "); }
    bool SongPolling() const { return Looked("/song-order" + std::to_string(songOrders_ + 1) + ".txt "); }
    // The page takes it at its next look.
    void Order(const std::string& line) { Write("/order" + std::to_string(++orders_) + ".txt", line); }
    void SongOrder(const std::string& line) { Write("/song-order" + std::to_string(++songOrders_) + ".txt", line); }
    // The next song page starts at the next order.
    void NewSongPage() { Write("/song-order-next.txt", std::to_string(songOrders_ + 1)); }
    // The page has read the last order.
    bool Taken() const { return Looked("/order" + std::to_string(orders_) + ".txt 200"); }
    bool SongTaken() const { return Looked("/song-order" + std::to_string(songOrders_) + ".txt 200"); }

private:
    bool Looked(const std::string& line) const { return nginx_.AccessLog().find(line) != std::string::npos; }
    void Write(const std::string& name, const std::string& line) {
        WriteFile(folder_ + name + ".part", line);
        fs::rename(folder_ + name + ".part", folder_ + name);
    }
    static constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>hall</title></head>
<body><p>hall</p>
<script>
  var prefix = location.pathname.indexOf('song') >= 0 ? 'song-order' : 'order';
  var next = 1;
  function look() {
    fetch(prefix + next + '.txt?t=' + Date.now(), { cache: 'no-store' })
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (order) {
        if (order === null) return;
        next++;
        var at = order.indexOf(' ');
        var what = order.substring(0, at), text = order.substring(at + 1);
        if (what === 'go') location.href = text;
        else if (what === 'alert') alert(text);
        else if (what === 'confirm') confirm(text);
        else if (what === 'prompt') prompt(text, '');
      })
      .catch(function () {})
      .then(function () { setTimeout(look, 100); });
  }
  fetch(prefix + '-next.txt?t=' + Date.now(), { cache: 'no-store' })
    .then(function (r) { return r.ok ? r.text() : '1'; })
    .then(function (n) { next = parseInt(n, 10) || 1; }, function () {})
    .then(look);
</script></body></html>
)";
    tavtest::NginxServer nginx_;
    std::string folder_;
    int orders_ = 0, songOrders_ = 0;
};

// The drawing below needs an application of its own, off the screen.
void DrawingApplication() {
    static int argc = 3;
    static char arg0[] = "tavmusic_e2e_tests", arg1[] = "-platform", arg2[] = "offscreen";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    static auto* app = new QGuiApplication(argc, argv);
    (void)app;
}

// The part of a picture that is not its background.
QRect InkOf(const QImage& canvas, QColor back) {
    QRect ink;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (canvas.pixel(x, y) != back.rgb()) ink |= QRect(x, y, 1, 1);
    return ink;
}

const QColor kDialogGrey(245, 245, 245);

// A text drawn black on a canvas of that size and colour, in the client dialogs' font ("宋体" of
// 14 px) or the toolkit's own; on the middle, or from a point of its base line.
QImage TextCanvas(QSize size, QColor back, bool dialogFont, const std::string& text, std::optional<QPointF> at = {}) {
    DrawingApplication();
    QImage canvas(size, QImage::Format_RGB32);
    canvas.fill(back);
    QPainter p(&canvas);
    p.setFont(dialogFont ? Q507Font("宋体", 14) : QGuiApplication::font());
    p.setPen(Qt::black);
    if (at) {
        p.drawText(*at, QString::fromStdString(text));
    } else {
        p.drawText(canvas.rect(), Qt::AlignCenter, QString::fromStdString(text));
    }
    return canvas;
}

// A text as the client's dialogs draw it (black on their grey), cut to its ink. The picture is
// drawn here by Qt off the screen, from the same fonts.
QImage DialogText(const std::string& text) {
    const QImage canvas = TextCanvas({434, 24}, kDialogGrey, true, text);
    return canvas.copy(InkOf(canvas, kDialogGrey));
}

bool Near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 64 && std::abs(qGreen(a) - qGreen(b)) <= 64 &&
           std::abs(qBlue(a) - qBlue(b)) <= 64;
}

// Where the picture stands inside area of the screenshot; empty when nowhere. A few of its
// pixels may differ (the client may set its text on another fraction of a pixel).
QRect Find(const QImage& shot, const QImage& picture, QRect area) {
    area &= shot.rect();
    if (picture.isNull()) return {};
    // The darkest pixel first: most places fail there.
    QPoint anchor;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (qGray(picture.pixel(x, y)) < qGray(picture.pixel(anchor))) anchor = QPoint(x, y);
    const int allowed = picture.width() * picture.height() / 50;
    for (int y = area.top(); y + picture.height() <= area.bottom() + 1; ++y) {
        for (int x = area.left(); x + picture.width() <= area.right() + 1; ++x) {
            if (!Near(shot.pixel(x + anchor.x(), y + anchor.y()), picture.pixel(anchor))) continue;
            int off = 0;
            for (int py = 0; py < picture.height() && off <= allowed; ++py)
                for (int px = 0; px < picture.width() && off <= allowed; ++px)
                    off += !Near(shot.pixel(x + px, y + py), picture.pixel(px, py));
            if (off <= allowed) return QRect(QPoint(x, y), picture.size());
        }
    }
    return {};
}

// The client on a screen of a common size (1280x800) under openbox, as a user
// has it: the window manager places what the program does not place itself.
class TavMusicOnScreen : public TavMusicE2E {
protected:
    TavMusicOnScreen() { screen = "1280x800x24"; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TavMusicE2E::SetUp());
        ASSERT_NO_FATAL_FAILURE(StartManager({}));
    }
    // Openbox, with these settings (an "applications" section) when they are given; running
    // once it has announced itself on the root window.
    void StartManager(const std::string& applications) {
        wm.Stop();
        std::vector<std::string> args;
        if (!applications.empty()) {
            WriteFile(root + "/rc.xml", "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">" +
                                            applications + "</openbox_config>\n");
            args = {"--config-file", root + "/rc.xml"};
        }
        ASSERT_NO_FATAL_FAILURE(StartWindowManager(args));
        ASSERT_TRUE(tavtest::WaitHelperReady(wm.Pid(), [&] {
            return Capture("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        }));
    }

    // The frame once the window manager shows it; empty when it does not come.
    std::string ShownFrame() {
        std::string id;
        EXPECT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
            return !(id = VisibleWindow(kFrameTitle)).empty() && WindowState(id).find("Normal") != std::string::npos;
        })) << Log() << DisplayState();
        return id;
    }
    // Clicks at a point of the screen. The pointer is moved there first (a move that waits for
    // the pointer would wait for good when it is there already).
    void ClickScreen(QPoint p) {
        const std::string x = std::to_string(p.x()), y = std::to_string(p.y());
        const std::string at = Capture("xdotool getmouselocation --shell");
        if (at.find("X=" + x + "\n") == std::string::npos || at.find("Y=" + y + "\n") == std::string::npos)
            Capture("xdotool mousemove --sync " + x + " " + y);
        Capture("xdotool click 1");
    }
    // Clicks at a point of a window.
    void Click(const std::string& id, QPoint at) { ClickScreen(Geometry(id).topLeft() + at); }
    // The dialogs' text on the screen inside area; empty when it is not there.
    QRect TextOnScreen(const std::string& text, QRect area) { return Find(Screenshot(), DialogText(text), area); }
    // The notice line of the frame as it stands on the screen, once two looks agree.
    QImage NoticeLine(const std::string& frame) {
        QImage last, now;
        WaitFor(
            [&] {
                QRect g = Geometry(frame);
                last = now;
                now = Screenshot().copy(g.x(), g.y() + kCaptionHeight, g.width(), kNoticeHeight);
                return !last.isNull() && now == last;
            },
            20000);
        return now;
    }
    // Starts the program with a link to room 78 and the road's movie as its player.
    void StartRoom(MovieControl& movie, const std::string& player) {
        ASSERT_TRUE(movie.Listen(root + "/run/movie.sock"));
        Settings({{"MoviePlayer", player}});
        ASSERT_TRUE(client.Start(TAVMUSIC, {"q507://Function=NewWin&RoomID=78&UserID=101&AuthID=KEY-alice&"
                                            "RoomName=流行金曲"}));
    }
    // The program with the test's own hall and song page and no room open, the road's movie
    // playing the rooms the hall enters: the frame, once shown with the hall taking orders.
    std::string StartWithHall(OrderedHall& hall, MovieControl& movies,
                              std::map<std::string, std::string> settings = {{"MoviePlayer", ROAD_MOVIE}},
                              const std::string& link = "q507://Function=NewWin&UserID=101&AuthID=KEY-alice&") {
        if (!hall.Start(root + "/hall") || !movies.Listen(root + "/run/movie.sock")) {
            ADD_FAILURE() << "the hall or the movies' control did not start";
            return {};
        }
        hallUrl = hall.Url();
        settings.emplace("VodURL", hall.SongUrl());
        Settings(settings);
        EXPECT_TRUE(client.Start(TAVMUSIC, {link}));
        std::string frame = ShownFrame();
        EXPECT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return hall.Polling(); })) << Log();
        return frame;
    }
    // The hall follows a link to a room, whose movie player connects as the given one.
    void EnterRoom(OrderedHall& hall, MovieControl& movies, size_t player, const std::string& link) {
        hall.Order("go " + link);
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return movies.PlayerPid(player) > 0; })) << Log();
    }
    // The room's movie gets ready: the room is open, its wait dialog gone.
    void Ready(MovieControl& movies, size_t player) {
        ASSERT_TRUE(movies.Call("TavAppReady", {"<number>1</number>"}, player));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
            return movies.Has("TavFlashRoomInit", player) && VisibleWindow("Q507WaitDialog").empty();
        })) << Log();
    }
    // A room link of the hall to room number id.
    static std::string HallRoomLink(int id) {
        return "tavmc://Function=NewWin&RoomID=" + std::to_string(id) + "&UserID=101&AuthID=K&RoomName=R" +
               std::to_string(id);
    }
    // The log has the line since it was at that length.
    bool LogHasSince(size_t from, const std::string& line) {
        return tavtest::WaitHelperReady(client.Pid(), [&] {
            const std::string log = Log();
            return log.size() > from && log.find(line, from) != std::string::npos;
        });
    }

    // Nothing of the program stood alone on the desktop before the frame came back: the first
    // window mapped since the events began is the window manager's decoration around the frame.
    // The window around a window (the window manager's decoration); 0 when none is found.
    static unsigned long ParentWindow(const std::string& id) {
        const std::string tree = Capture("xwininfo -tree -id " + id);
        const size_t at = tree.find("Parent window id: ");
        return at == std::string::npos ? 0 : std::stoul(tree.substr(at + 18), nullptr, 16);
    }
    ::testing::AssertionResult FirstMappedIsTheFrame(const std::string& frame, const std::string& events) {
        const unsigned long decoration = ParentWindow(frame);
        if (!decoration) return ::testing::AssertionFailure() << "the frame has no parent window";
        for (auto& [map, id] : MapEvents(ReadFile(events))) {
            if (!map) continue;
            if (id == decoration) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "0x" << std::hex << id << " was mapped before the frame's 0x"
                                                 << decoration << "\n" << ReadFile(events);
        }
        return ::testing::AssertionFailure() << "the frame was not mapped\n" << ReadFile(events);
    }
    ::testing::AssertionResult CentredOnFrame(const std::string& frame, const std::string& window) {
        QRect f, w;
        if (WaitFor(
                [&] {
                    f = Geometry(frame);
                    w = Geometry(window);
                    return (w.center() - f.center()).manhattanLength() <= 1;
                },
                10000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "frame at " << f.x() << "," << f.y() << " " << f.width() << "x"
                                             << f.height() << ", the window at " << w.x() << "," << w.y() << " "
                                             << w.width() << "x" << w.height();
    }
    static constexpr int kCaptionHeight = 56;  // the shipped skin's
    static constexpr int kNoticeHeight = 25;
    static constexpr QPoint kHallButton{212, 28}, kCreateButton{278, 28};  // 1200 and 1201 of the skin
    // "确定" of the message over the frame: the dialog (474 x 173) sits on the frame's middle.
    static QPoint OkButton(QRect frame) { return frame.center() - QPoint(236, 86) - frame.topLeft() + QPoint(397, 125); }
    const std::string roomEnded = "房间已结束：房间影片的播放程序已退出。";
};

// After a login, from the store or as a guest, the frame opens on the middle of the screen,
// although the login dialog still stands there when the frame first shows. The window
// manager keeps a place the program gives (USPosition); left to itself it finds no free area
// for the frame and puts it in the corner.
TEST_F(TavMusicOnScreen, FrameOpensOnTheMiddleOfTheScreenAfterALogin) {
    Settings({});
    for (bool guest : {true, false}) {
        SCOPED_TRACE(guest ? "guest" : "stored login");
        if (!guest) {
            ASSERT_NO_FATAL_FAILURE(StoreAutoLogin());
        }
        ASSERT_TRUE(client.Start(TAVMUSIC, {}));
        std::string dialog;
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return !(dialog = VisibleWindow(kDialogTitle)).empty(); }))
            << Log();
        // The guest button; a click before the dialog takes input is lost, so it is tried again.
        for (int i = 0; guest && i < 5 && VisibleWindow(kFrameTitle).empty(); ++i) {
            Click(dialog, {126, 78});
            WaitFor([&] { return !VisibleWindow(kFrameTitle).empty(); }, 5000);
        }
        std::string frame = ShownFrame();
        ASSERT_FALSE(frame.empty());
        const QRect g = Geometry(frame);
        EXPECT_EQ(g.size(), QSize(1022, 739));
        EXPECT_NEAR(g.center().x(), 640, 1) << g.x() << "," << g.y();
        EXPECT_NEAR(g.center().y(), 400, 1) << g.x() << "," << g.y();
        Stop();
    }
}

class TavMusicOnSmallScreen : public TavMusicOnScreen {
protected:
    TavMusicOnSmallScreen() { screen = "1024x600x24"; }
};

// On a screen lower than the frame, the frame is centred across and its caption stays on the
// screen, where the user can take hold of it.
TEST_F(TavMusicOnSmallScreen, FrameLargerThanTheScreenKeepsItsCaptionOnIt) {
    std::string frame = StartFrame();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(Geometry(frame), QRect(1, 0, 1022, 739));
    Stop();
}

// The entry's wait dialog stands on the middle of the frame where the window manager put it,
// whether the room came with the program's link (entered as the frame first shows) or from a
// click in the hall after a login.
TEST_F(TavMusicOnScreen, EntryWaitDialogStandsOnTheMiddleOfTheFrame) {
    tavtest::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(NGINX_PROGRAM, WEB_TEST_PAGES));
    for (int run = 0; run < 3; ++run) {
        const bool link = run != 1;
        SCOPED_TRACE(run == 0 ? "room link" : run == 1 ? "hall after a login" : "room link, frame placed by a rule");
        // The user's rule for the frame takes precedence over the place it asks for.
        if (run == 2) {
            ASSERT_NO_FATAL_FAILURE(StartManager("<applications><application title=\"Ravo在线KTV\" type=\"normal\">"
                                                 "<position force=\"yes\"><x>40</x><y>10</y></position>"
                                                 "</application></applications>"));
        }
        MovieControl movie;
        if (link) {
            ASSERT_NO_FATAL_FAILURE(StartRoom(movie, ROAD_MOVIE));
        } else {
            ASSERT_TRUE(movie.Listen(root + "/run/movie.sock"));
            hallUrl = nginx.Url("/hall.html");
            Settings({{"MoviePlayer", ROAD_MOVIE}});
            ASSERT_NO_FATAL_FAILURE(StoreAutoLogin());
            ASSERT_TRUE(client.Start(TAVMUSIC, {}));
        }
        std::string frame = ShownFrame();
        ASSERT_FALSE(frame.empty());
        if (!link) {
            ASSERT_TRUE(WaitFor([&] { return nginx.AccessLog().find("/pixel.gif") != std::string::npos; }, 60000));
            // The hall's link "room77", until the room's movie starts.
            ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
                if (!movie.Has("\"play\"")) Click(frame, {150, 199});
                return WaitFor([&] { return movie.Has("\"play\""); }, 3000);
            }));
        }
        std::string wait;
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return !(wait = VisibleWindow("Q507WaitDialog")).empty(); }))
            << Log();
        EXPECT_TRUE(CentredOnFrame(frame, wait));
        if (run == 2) {
            EXPECT_EQ(Geometry(frame).topLeft(), QPoint(40, 10)) << "the rule did not place the frame";
        }
        Stop();
    }
}

// The lines of a message as the message dialog draws them, each cut to its ink: together, on
// the middle of its label (434 x 72), in its font. Each glyph of a line sits on the fraction of
// a pixel its place in the whole message gives it, which the same text drawn alone may miss.
std::vector<QImage> MessagePictures(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    const QImage canvas = TextCanvas({434, 72}, kDialogGrey, true, text);
    // Each run of rows with ink is a line.
    std::vector<QImage> pictures;
    QRect ink;
    for (int y = 0; y <= canvas.height(); ++y) {
        const QRect row = y < canvas.height() ? InkOf(canvas.copy(0, y, canvas.width(), 1), kDialogGrey) : QRect();
        if (!row.isEmpty()) {
            ink |= row.translated(0, y);
        } else if (!ink.isEmpty()) {
            pictures.push_back(canvas.copy(ink));
            ink = QRect();
        }
    }
    return pictures;
}

// A room entry whose movie player cannot be started, or dies before it is ready, ends within
// seconds: the wait dialog goes, the room is stopped, and the user is told why over the frame.
// A player that cannot be started is named as the settings name it, on a line of its own, with
// why it could not start and where it is set; a long name keeps its head and its file name and
// loses whole folders. The lines of the message stand one below the other on the grey between
// the dialog's band and its rule, each on its middle.
TEST_F(TavMusicOnScreen, RoomEntryEndsWhenItsPlayerCannotStartOrDiesBeforeReady) {
    const std::string missing = "无法进入房间：影片播放程序无法启动（找不到该程序）。",
                      notExecutable = "无法进入房间：影片播放程序无法启动（该文件不可执行）。",
                      folder = "无法进入房间：影片播放程序无法启动（该路径是文件夹）。",
                      whereSet = "请在 TavMusic.ini 的 [Client] 节检查 MoviePlayer 指定的程序。";
    const std::string longPlayer =
        "/opt/karaoke/players/a-folder-with-a-rather-long-name/and-one-more-level/no-such-player-for-rooms";
    // Its head "/opt/karaoke/" and as many whole folders after it as fit, then its file name.
    std::vector<std::vector<std::string>> longShortened;
    const size_t fileName = longPlayer.rfind('/');
    for (size_t at = longPlayer.find('/', 5); at < fileName; at = longPlayer.find('/', at + 1))
        longShortened.push_back({missing, "“" + longPlayer.substr(0, at + 1) + "…" + longPlayer.substr(fileName) + "”",
                                 whereSet});
    // A relative name is looked for in the installation folder.
    WriteFile(install + "/player.sh", "#!/bin/sh\n");
    ASSERT_EQ(chmod((install + "/player.sh").c_str(), 0644), 0);
    fs::create_directories(root + "/players");
    struct Case {
        const char* what;
        std::string player;
        std::vector<std::vector<std::string>> messages;  // the lines of each message that may show
        std::string other;                               // a text that must not show
    } cases[] = {
        {"a missing player", "/usr/local/bin/ktv-movie-player",
         {{missing, "“/usr/local/bin/ktv-movie-player”", whereSet}}, roomEnded},
        {"a missing player named relative, with blanks", "影片 播放程序 v2.exe",
         {{missing, "“影片 播放程序 v2.exe”", whereSet}}, roomEnded},
        {"a player that is not executable", "player.sh", {{notExecutable, "“player.sh”", whereSet}}, roomEnded},
        {"a folder", root + "/players", {{folder, "“" + root + "/players”", whereSet}}, roomEnded},
        {"a player with a long name", longPlayer, longShortened, roomEnded},
        {"no player is named", "",
         {{"无法进入房间：没有可以播放房间影片的程序。", "请在 TavMusic.ini 的 [Client] 节用 MoviePlayer 指定影片播放程序。"}},
         "无法进入房间：影片播放程序"},
        {"the player dies before it is ready", ROAD_MOVIE, {{"无法进入房间：房间影片的播放程序已退出。"}}, "房间已结束"},
    };
    // One program for every case: the hall enters a room of each, with the player named then.
    OrderedHall hall;
    MovieControl movie;
    const std::string frame = StartWithHall(hall, movie, {});
    ASSERT_FALSE(frame.empty());
    int room = 78;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<QImage>> pictures;
        for (const auto& lines : c.messages) {
            pictures.push_back(MessagePictures(lines));
            ASSERT_EQ(pictures.back().size(), lines.size());
        }
        Settings({{"MoviePlayer", c.player}});
        const size_t from = Log().size();
        hall.Order("go " + HallRoomLink(room++));
        if (c.player == ROAD_MOVIE) {
            ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
                return movie.PlayerPid() > 0 && !VisibleWindow("Q507WaitDialog").empty();
            })) << Log();
            ASSERT_EQ(kill(movie.PlayerPid(), SIGKILL), 0);
        } else if (!c.player.empty()) {
            ASSERT_TRUE(LogHasSince(from, "[FLASH]the movie player could not be started")) << Log();
        } else {
            ASSERT_TRUE(LogHasSince(from, "[FLASH]no movie player is configured")) << Log();
        }
        // The message dialog: the program's one window of its size once the wait dialog is gone.
        auto messageDialog = [&] {
            std::istringstream ids(Capture("xdotool search --onlyvisible --pid " + std::to_string(client.Pid())));
            for (std::string id; std::getline(ids, id);)
                if (QRect r = Geometry(id); r.size() == QSize(474, 173)) return r;
            return QRect();
        };
        // Where each line of the message shown stands, one message after the other; every line
        // is looked for between the band and the rule.
        QRect dialog;
        size_t shown = 0;
        std::vector<QRect> lines;
        auto told = [&] {
            dialog = messageDialog();
            if (dialog.isEmpty()) return false;
            const QRect grey(dialog.x(), dialog.y() + 28, 474, 76);
            const QImage shot = Screenshot();
            for (shown = 0; shown < pictures.size(); ++shown) {
                lines.clear();
                for (const QImage& line : pictures[shown]) lines.push_back(Find(shot, line, grey));
                if (std::none_of(lines.begin(), lines.end(), [](const QRect& r) { return r.isEmpty(); })) return true;
            }
            return false;
        };
        EXPECT_TRUE(WaitFor([&] { return VisibleWindow("Q507WaitDialog").empty() && told(); }, 10000))
            << "wait dialog " << (VisibleWindow("Q507WaitDialog").empty() ? "gone" : "still up") << "; dialog at "
            << dialog.x() << "," << dialog.y() << Log();
        if (shown < c.messages.size()) {
            for (size_t i = 0; i < lines.size(); ++i) {
                const std::string& line = c.messages[shown][i];
                // Its ink, that is: a closing "。" leaves blank at the right of its glyph.
                EXPECT_NEAR(lines[i].center().x(), dialog.center().x(), 7) << line;
                if (i > 0) {
                    EXPECT_GT(lines[i].top(), lines[i - 1].bottom()) << line;
                }
            }
        }
        const QRect g = Geometry(frame);
        EXPECT_TRUE(TextOnScreen(c.other, g).isEmpty());
        // Stopped in the room's order.
        const std::string log = Log();
        const size_t ended = log.find("[FLASH]the movie player has ended, so the room ends", from);
        const size_t audio = log.find("Stop Audio", ended == std::string::npos ? from : ended);
        EXPECT_NE(ended, std::string::npos) << log;
        EXPECT_NE(audio, std::string::npos) << log;
        EXPECT_NE(log.find("Stop FCS", audio == std::string::npos ? from : audio), std::string::npos) << log;
        if (!dialog.isEmpty()) {
            Click(frame, dialog.topLeft() - g.topLeft() + QPoint(397, 125));  // its "确定"
            EXPECT_TRUE(WaitFor([&] { return messageDialog().isEmpty(); }, 10000));
        }
    }
    Stop();
}

// A room that ends by itself (its movie player dies) says so over the frame until the user
// answers; a room the movie closes leaves without a word. Either way the notice line then
// shows the hall's section, as the hall button shows it, instead of the room's title.
TEST_F(TavMusicOnScreen, RoomEndIsToldAndTheNoticeLineShowsTheHall) {
    // One program; the hall enters a room for each case.
    OrderedHall hall;
    MovieControl movie;
    const std::string frame = StartWithHall(hall, movie);
    ASSERT_FALSE(frame.empty());
    size_t player = 0;
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "the movie player dies" : "the movie closes the room");
        const size_t from = Log().size();
        ASSERT_NO_FATAL_FAILURE(EnterRoom(hall, movie, player, HallRoomLink(78 + static_cast<int>(player))));
        const QImage entering = NoticeLine(frame);
        ASSERT_NO_FATAL_FAILURE(Ready(movie, player));
        // The room's title.
        QImage inRoom;
        ASSERT_TRUE(WaitFor([&] { return (inRoom = NoticeLine(frame)) != entering; }, 15000));
        const QRect g = Geometry(frame);

        if (dies) {
            ASSERT_EQ(kill(movie.PlayerPid(player), SIGKILL), 0);
            QRect told;
            ASSERT_TRUE(WaitFor([&] { return !(told = TextOnScreen(roomEnded, g)).isEmpty(); }, 10000)) << Log();
            // It stays until the user answers.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            EXPECT_EQ(TextOnScreen(roomEnded, g), told);
            Click(frame, OkButton(g));
            EXPECT_TRUE(WaitFor([&] { return TextOnScreen(roomEnded, g).isEmpty(); }, 10000));
        } else {
            ASSERT_TRUE(movie.Call("TavAppCloseFlash", {}, player));
            ASSERT_TRUE(LogHasSince(from, "Stop FCS")) << Log();
        }
        QImage left;
        EXPECT_TRUE(WaitFor([&] { return (left = NoticeLine(frame)) != inRoom; }, 15000)) << "the room's title stays";
        // Another section, then the hall's button: the notice line comes back to what it shows now.
        Click(frame, kCreateButton);
        EXPECT_TRUE(WaitFor([&] { return NoticeLine(frame) != left; }, 15000));
        Click(frame, kHallButton);
        EXPECT_TRUE(WaitFor([&] { return NoticeLine(frame) == left; }, 15000));
        ++player;
    }
    Stop();
}

// A frame minimised when its room ends comes back, with the message about the end over it,
// when the window manager activates it (as a taskbar does) and when the program is started
// again; once the message is answered, a later start brings the frame back too. So it does
// when the movie closes the room, when the frame is minimised with the message already up,
// and when there is no room. The cases follow one another in one program, each in a room of its
// own that the hall enters.
TEST_F(TavMusicOnScreen, FrameComesBackAroundARoomEnd) {
    struct Case {
        const char* name;
        enum End { kNoRoom, kPlayerDies, kMovieCloses } end;
        bool minimisedFirst;  // minimised before the room ends, else once its message is up
        bool activation;      // brought back by the window manager's activation, else by a second start
    } cases[] = {
        {"no room, then the activation", Case::kNoRoom, true, true},
        {"the player dies while minimised, then the activation", Case::kPlayerDies, true, true},
        {"the player dies while minimised, then a second start", Case::kPlayerDies, true, false},
        {"the movie closes the room while minimised, then the activation", Case::kMovieCloses, true, true},
        {"minimised with the message up, then a second start", Case::kPlayerDies, false, false},
    };
    OrderedHall hall;
    MovieControl movie;
    const std::string frame = StartWithHall(hall, movie);
    ASSERT_FALSE(frame.empty());
    const QRect g = Geometry(frame);
    size_t player = 0;
    int room = 78;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = Log().size();
        if (c.end != Case::kNoRoom) {
            ASSERT_NO_FATAL_FAILURE(EnterRoom(hall, movie, player, HallRoomLink(room++)));
            ASSERT_NO_FATAL_FAILURE(Ready(movie, player));
        }
        // What comes on the screen from the minimise on, for a room that ends while minimised.
        const std::string events = root + "/xev.txt";
        Child xev;
        if (c.minimisedFirst) {
            ASSERT_NO_FATAL_FAILURE(Minimise(frame));
            ASSERT_NO_FATAL_FAILURE(WatchMaps(xev, events));
        }
        if (c.end == Case::kPlayerDies) {
            ASSERT_EQ(kill(movie.PlayerPid(player), SIGKILL), 0);
            ASSERT_TRUE(LogHasSince(from, "the room has ended: " + roomEnded)) << Log();
        } else if (c.end == Case::kMovieCloses) {
            ASSERT_TRUE(movie.Call("TavAppCloseFlash", {}, player));
            ASSERT_TRUE(LogHasSince(from, "Stop FCS")) << Log();
        }
        if (c.end != Case::kNoRoom) ++player;
        if (!c.minimisedFirst) {
            ASSERT_TRUE(WaitFor([&] { return !TextOnScreen(roomEnded, g).isEmpty(); }, 10000)) << Log();
            ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        }

        if (c.activation) {
            Capture("xdotool windowactivate " + frame);
        } else {
            ASSERT_NO_FATAL_FAILURE(StartAgain());
        }
        ASSERT_EQ(ShownFrame(), frame) << "the frame stays minimised: " << WindowState(frame);
        if (c.minimisedFirst) {
            // Nothing stood alone on the desktop before the frame came back.
            EXPECT_TRUE(FirstMappedIsTheFrame(frame, events));
        }
        if (c.end == Case::kPlayerDies) {
            QRect told;
            ASSERT_TRUE(WaitFor([&] { return !(told = TextOnScreen(roomEnded, g)).isEmpty(); }, 10000))
                << "no message over the frame";
            Click(frame, OkButton(g));
            EXPECT_TRUE(WaitFor([&] { return TextOnScreen(roomEnded, g).isEmpty(); }, 10000));
        } else {
            EXPECT_TRUE(TextOnScreen(roomEnded, g).isEmpty());
        }
        // Once more, with nothing over the frame now: a second start.
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        EXPECT_EQ(ShownFrame(), frame) << WindowState(frame);
    }
    Stop();
}


// A port of 127.0.0.1 that refuses every connection: bound, never listening, held until the end.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A part of a line of a dialog's text, in the dialogs' font, set off by a fraction of a pixel
// (where a centred line starts depends on the whole line, which the part leaves open).
QImage DialogTextPart(const std::string& text, qreal offset) {
    const QImage canvas = TextCanvas({434, 24}, kDialogGrey, true, text, QPointF(4 + offset, 18));
    return canvas.copy(InkOf(canvas, kDialogGrey));
}

// A text as the toolkit draws it in its message boxes (its own font, black on their grey), cut
// to its ink.
QImage ToolkitText(const std::string& text) {
    const QColor back(239, 239, 239);
    const QImage canvas = TextCanvas({600, 40}, back, false, text);
    return canvas.copy(InkOf(canvas, back));
}

unsigned long WindowNumber(const std::string& id) { return id.empty() ? 0 : std::stoul(id, nullptr, 0); }

// What the program opens over its frame, and the window manager's part in it.
class TavMusicOverFrame : public TavMusicOnScreen {
protected:
    static constexpr const char* kSeedWarning[] = {"网络连接异常：无法正常连接到演唱服务器",
                                                   "建议退出房间，关闭其他网络下载软件，然后重新进入房间"};
    static constexpr const char* kHallNotice = "大厅通知：测试";
    static constexpr const char* kQuestion = "您现在已经处于房间中，是否退出？";

    // The middle of the frame, where the program's dialogs (474 x 173) stand.
    static QRect Middle(QRect frame) { return QRect(frame.center() - QPoint(236, 86), QSize(474, 173)); }
    // The program with the test's hall and song page (StartWithHall), its frame on the screen: the
    // frame, where it stands, and its middle.
    void OpenFrameWithHall(std::map<std::string, std::string> settings = {{"MoviePlayer", ROAD_MOVIE}},
                           const std::string& link = "q507://Function=NewWin&UserID=101&AuthID=KEY-alice&") {
        frame = StartWithHall(hall, movies, std::move(settings), link);
        ASSERT_FALSE(frame.empty());
        g = Geometry(frame);
        middle = Middle(g);
    }
    OrderedHall hall;
    MovieControl movies;
    std::string frame;
    QRect g, middle;
    // "取消" of the question and "确定" of a message take the same place.
    static QPoint CancelButton(QRect frame) { return OkButton(frame); }
    static QPoint QuestionOkButton(QRect frame) { return OkButton(frame) - QPoint(89, 0); }

    // The window an xprop line names ("window id # 0x..."); 0 for none.
    static unsigned long PropertyWindow(const std::string& xprop) {
        const size_t at = xprop.find("window id # ");
        return at == std::string::npos ? 0 : std::stoul(xprop.substr(at + 12), nullptr, 16);
    }
    unsigned long ActiveWindow() { return PropertyWindow(Capture("xprop -root _NET_ACTIVE_WINDOW")); }
    bool Viewable(const std::string& id) { return Capture("xwininfo -id " + id).find("IsViewable") != std::string::npos; }
    // The program's windows on the screen that stand over the frame (transient for it).
    std::vector<std::string> WindowsOverFrame(const std::string& frame) {
        std::vector<std::string> out;
        std::istringstream ids(Capture("xdotool search --onlyvisible --pid " + std::to_string(client.Pid())));
        for (std::string id; std::getline(ids, id);) {
            if (id.empty() || id == frame) continue;
            if (PropertyWindow(Capture("xprop -id " + id + " WM_TRANSIENT_FOR")) == WindowNumber(frame) && Viewable(id))
                out.push_back(id);
        }
        return out;
    }
    // The frame is back on the screen: normal to the window manager, and viewable.
    bool FrameBack(const std::string& frame) {
        return tavtest::WaitHelperReady(client.Pid(), [&] {
            return WindowState(frame).find("Normal") != std::string::npos && Viewable(frame);
        });
    }
    void BringBack(const std::string& frame, bool activation) {
        if (activation) {
            Capture("xdotool windowactivate " + frame);
        } else {
            ASSERT_NO_FATAL_FAILURE(StartAgain());
        }
    }
    // The wait dialog on the screen; empty when it does not come.
    std::string WaitDialogShown() {
        std::string wait;
        tavtest::WaitHelperReady(client.Pid(), [&] { return !(wait = VisibleWindow("Q507WaitDialog")).empty(); });
        return wait;
    }
    // The seed client library beside the program: the room loads it when the user sings.
    void InstallSeedLibrary() {
        fs::copy_file(std::string(TAV_INSTALL_BIN) + "/TavSeed.so", install + "/TavSeed.so");
    }
    bool SeedLibraryLoaded() {
        return ReadFile("/proc/" + std::to_string(client.Pid()) + "/maps").find(install + "/TavSeed.so") !=
               std::string::npos;
    }
    // The microphone opened by the movie in a room whose seed server cannot be reached: three
    // tries, then the library is unloaded right before the user is told.
    void SingWithoutTheSeedServer(MovieControl& movies, size_t player = 0) {
        const size_t tries = Count(Log(), "OnKaraokePlayerStart:P2PSeed[");
        ASSERT_TRUE(movies.Call("TavAppMicrophoneOpen", {"<number>8</number>"}, player));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
            return Count(Log(), "OnKaraokePlayerStart:P2PSeed[") >= tries + 3 && !SeedLibraryLoaded();
        })) << Log();
    }
    // The text as the toolkit draws it in its own font, inside area of the screen; empty when
    // it is not there.
    QRect ToolkitTextOnScreen(const std::string& text, QRect area) { return Find(Screenshot(), ToolkitText(text), area); }
    // A part of a line of a dialog's text on the screen inside area; empty when it is not there.
    QRect TextPartOnScreen(const std::string& text, QRect area) {
        const QImage shot = Screenshot();
        for (int eighth = 0; eighth < 8; ++eighth) {
            const QRect at = Find(shot, DialogTextPart(text, eighth / 8.0), area);
            if (!at.isEmpty()) return at;
        }
        return {};
    }
};

// The room's warning (its seed server cannot be reached) waits inside the movie's call that opens
// the microphone, with the frame on the screen or minimised, also while the room is still entered.
// Meanwhile the room ends: its movie player dies, another room replaces it ("确定" to the question),
// or the program ends. The program goes on (or ends cleanly), and a warning about a room that has
// ended is never shown; the user is told why the room ended, once.
TEST_F(TavMusicOverFrame, RoomThatEndsWhileItsWarningWaits) {
    RefusingPort seed;
    ASSERT_GT(seed.Port(), 0);
    InstallSeedLibrary();
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall());
    const std::string seedPart = "&SeedIP=127.0.0.1&SeedPort=" + std::to_string(seed.Port());
    size_t player = 0;  // the room's movie player, by the order in which they connect
    auto warned = [&] { return !TextOnScreen(kSeedWarning[0], middle).isEmpty(); };
    auto enter = [&](int id) { EnterRoom(hall, movies, player, HallRoomLink(id) + seedPart); };
    auto ready = [&] { Ready(movies, player); };
    // The movie opens the microphone: three tries, then the warning.
    auto sing = [&] { SingWithoutTheSeedServer(movies, player); };
    // The message about the end is up, alone over the frame; "确定" takes it away.
    auto toldOnce = [&](const std::string& text) {
        ASSERT_TRUE(WaitFor([&] { return !TextPartOnScreen(text, middle).isEmpty(); }, 10000)) << Log();
        EXPECT_FALSE(warned());
        EXPECT_EQ(WindowsOverFrame(frame).size(), 1u);
        Click(frame, OkButton(g));
        EXPECT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
        EXPECT_FALSE(warned());
    };

    {
        SCOPED_TRACE("frame on the screen, answered; then the player dies");
        ASSERT_NO_FATAL_FAILURE(enter(78));
        ASSERT_NO_FATAL_FAILURE(ready());
        ASSERT_NO_FATAL_FAILURE(sing());
        EXPECT_EQ(Count(Log(), "OnKaraokePlayerStart:P2PSeed["), 3u) << Log();
        // The program's own message: in the dialogs' font on the frame's middle, frameless, one
        // window over the frame, answered with "确定".
        ASSERT_TRUE(WaitFor([&] { return warned() && !TextOnScreen(kSeedWarning[1], middle).isEmpty(); }, 10000))
            << "no warning in the dialogs' font on the frame's middle" << Log();
        const std::vector<std::string> over = WindowsOverFrame(frame);
        ASSERT_EQ(over.size(), 1u);
        EXPECT_EQ(Geometry(over[0]).size(), QSize(474, 173));
        EXPECT_TRUE(CentredOnFrame(frame, over[0]));
        // Frameless: the window manager's frame around it is no larger than the window.
        const unsigned long decoration = ParentWindow(over[0]);
        ASSERT_NE(decoration, 0u);
        EXPECT_EQ(Geometry(std::to_string(decoration)).size(), QSize(474, 173));
        Click(frame, OkButton(g));
        EXPECT_TRUE(WaitFor([&] { return !warned(); }, 10000)) << "确定 left it up";
        EXPECT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
        // The movie leaves the room.
        const size_t from = Log().size();
        ASSERT_TRUE(movies.Call("TavAppCloseFlash", {}, player));
        ASSERT_TRUE(LogHasSince(from, "Stop FCS")) << Log();
        ASSERT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
        ++player;
    }
    {
        SCOPED_TRACE("frame on the screen, the player dies");
        ASSERT_NO_FATAL_FAILURE(enter(77));
        ASSERT_NO_FATAL_FAILURE(ready());
        ASSERT_NO_FATAL_FAILURE(sing());
        ASSERT_TRUE(WaitFor(warned, 10000)) << Log();
        ASSERT_EQ(kill(movies.PlayerPid(player), SIGKILL), 0);
        ASSERT_NO_FATAL_FAILURE(toldOnce("房间已结束"));
        ASSERT_TRUE(client.Running());
        ++player;
    }
    {
        SCOPED_TRACE("frame minimised, the player dies");
        ASSERT_NO_FATAL_FAILURE(enter(79));
        ASSERT_NO_FATAL_FAILURE(ready());
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_NO_FATAL_FAILURE(sing());
        ASSERT_EQ(kill(movies.PlayerPid(player), SIGKILL), 0);
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return Count(Log(), "the room has ended: ") == 2; }));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_TRUE(FrameBack(frame)) << WindowState(frame);
        ASSERT_NO_FATAL_FAILURE(toldOnce("房间已结束"));
        ASSERT_TRUE(client.Running());
        ++player;
    }
    {
        SCOPED_TRACE("another room, its question answered with 确定");
        ASSERT_NO_FATAL_FAILURE(enter(80));
        ASSERT_NO_FATAL_FAILURE(ready());
        ASSERT_NO_FATAL_FAILURE(sing());
        ASSERT_TRUE(WaitFor(warned, 10000)) << Log();
        hall.Order("go " + HallRoomLink(81) + seedPart);
        ASSERT_TRUE(WaitFor([&] { return !TextOnScreen(kQuestion, middle).isEmpty(); }, 10000)) << Log();
        Click(frame, QuestionOkButton(g));
        ++player;
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return movies.PlayerPid(player) > 0; })) << Log();
        ASSERT_TRUE(client.Running());
        EXPECT_FALSE(warned());
        ASSERT_NO_FATAL_FAILURE(ready());
        EXPECT_TRUE(WindowsOverFrame(frame).empty());
        EXPECT_FALSE(warned());
        ASSERT_EQ(kill(movies.PlayerPid(player), SIGKILL), 0);
        ASSERT_NO_FATAL_FAILURE(toldOnce("房间已结束"));
        ++player;
    }
    {
        SCOPED_TRACE("the warning during the entry, the player dies");
        ASSERT_NO_FATAL_FAILURE(enter(82));
        ASSERT_FALSE(WaitDialogShown().empty());
        ASSERT_NO_FATAL_FAILURE(sing());
        ASSERT_TRUE(WaitFor(warned, 10000)) << Log();
        ASSERT_EQ(kill(movies.PlayerPid(player), SIGKILL), 0);
        ASSERT_NO_FATAL_FAILURE(toldOnce("无法进入房间"));
        EXPECT_TRUE(VisibleWindow("Q507WaitDialog").empty());
        ASSERT_TRUE(client.Running());
        ++player;
    }
    {
        SCOPED_TRACE("the program ends");
        ASSERT_NO_FATAL_FAILURE(enter(83));
        ASSERT_NO_FATAL_FAILURE(ready());
        ASSERT_NO_FATAL_FAILURE(sing());
        ASSERT_TRUE(WaitFor(warned, 10000)) << Log();
        Stop();
        EXPECT_NE(Log().find("TavMusicApp Exit"), std::string::npos) << Log();
    }
}

// The song window and its page's messages. Asked for while the frame is minimised, the window comes
// back with the frame in its place over the room (800 x 245), and a message of its page waits for
// it: nothing stands alone on the desktop. A message of a hidden song window waits until the window
// shows or goes. While a message is up, the room may end or the movie ask for the song page anew:
// the message goes with its window, and the program goes on.
TEST_F(TavMusicOverFrame, SongWindowAndItsPagesMessages) {
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall());
    const QRect screenRect(0, 0, 1280, 800);
    // Over the room: the room view lies below the caption and the notice line.
    const QRect songPlace(g.x() + (g.width() - 800) / 2 + 100, g.y() + g.height() - 282, 800, 245);
    size_t player = 0;
    auto enterReady = [&](int id) {
        ASSERT_NO_FATAL_FAILURE(EnterRoom(hall, movies, player, HallRoomLink(id)));
        ASSERT_NO_FATAL_FAILURE(Ready(movies, player));
    };
    auto requestSongs = [&] {
        hall.NewSongPage();
        ASSERT_TRUE(movies.Call("TavAppRequestMusic", {}, player));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return hall.SongPolling(); })) << Log();
    };
    auto pageMessage = [&](const std::string& text) {
        hall.SongOrder("alert " + text);
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return hall.SongTaken(); })) << Log();
    };
    auto shown = [&](const std::string& text) { return !ToolkitTextOnScreen(text, screenRect).isEmpty(); };
    auto songWindow = [&] { return VisibleWindow("KOSongWindow"); };
    // Its "确定", below the text.
    auto answer = [&](const std::string& text) {
        const QRect at = ToolkitTextOnScreen(text, screenRect);
        const QRect ok = ToolkitTextOnScreen("确定", QRect(at.left() - 300, at.bottom(), 600, 120));
        ASSERT_FALSE(ok.isEmpty());
        ClickScreen(ok.center());
        EXPECT_TRUE(WaitFor([&] { return !shown(text); }, 10000));
    };
    // The message about the room's end over the frame, and nothing else; "确定" takes it away.
    auto roomEndTold = [&] {
        ASSERT_TRUE(WaitFor([&] { return !TextOnScreen(roomEnded, Middle(g)).isEmpty(); }, 10000)) << Log();
        EXPECT_EQ(WindowsOverFrame(frame).size(), 1u);
        Click(frame, OkButton(g));
        EXPECT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
    };
    ASSERT_NO_FATAL_FAILURE(enterReady(78));
    {
        SCOPED_TRACE("asked for while the frame is minimised, with a message of its page");
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        const std::string events = root + "/xev.txt";
        Child xev;
        ASSERT_NO_FATAL_FAILURE(WatchMaps(xev, events));
        ASSERT_NO_FATAL_FAILURE(requestSongs());
        ASSERT_NO_FATAL_FAILURE(pageMessage("点歌通知：一"));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_TRUE(FrameBack(frame)) << WindowState(frame);
        EXPECT_TRUE(FirstMappedIsTheFrame(frame, events));
        std::string song;
        ASSERT_TRUE(WaitFor([&] { return !(song = songWindow()).empty(); }, 10000));
        EXPECT_TRUE(WaitFor([&] { return Geometry(song) == songPlace; }, 10000))
            << Geometry(song).x() << "," << Geometry(song).y() << " " << Geometry(song).width() << "x"
            << Geometry(song).height();
        ASSERT_TRUE(WaitFor([&] { return shown("点歌通知：一"); }, 10000)) << "no message over the song window";
        ASSERT_NO_FATAL_FAILURE(answer("点歌通知：一"));
    }
    {
        SCOPED_TRACE("a message of the hidden song window");
        ASSERT_TRUE(movies.Call("TavAppCloseVodWnd", {}, player));
        ASSERT_TRUE(WaitFor([&] { return songWindow().empty(); }, 10000));
        ASSERT_NO_FATAL_FAILURE(pageMessage("点歌通知：二"));
        EXPECT_FALSE(WaitFor([&] { return shown("点歌通知：二"); }, 3000)) << "a message over a hidden window";
        // The movie asks for the song page anew: the old window goes, its message with it.
        ASSERT_NO_FATAL_FAILURE(requestSongs());
        ASSERT_TRUE(WaitFor([&] { return !songWindow().empty(); }, 10000));
        EXPECT_FALSE(shown("点歌通知：二"));
        ASSERT_TRUE(client.Running());
    }
    {
        SCOPED_TRACE("a message up, the movie asks for the song page anew");
        ASSERT_NO_FATAL_FAILURE(pageMessage("点歌通知：三"));
        ASSERT_TRUE(WaitFor([&] { return shown("点歌通知：三"); }, 10000));
        ASSERT_NO_FATAL_FAILURE(requestSongs());
        EXPECT_TRUE(WaitFor([&] { return !shown("点歌通知：三"); }, 10000));
        std::string song;
        ASSERT_TRUE(WaitFor([&] { return !(song = songWindow()).empty(); }, 10000));
        EXPECT_EQ(Geometry(song), songPlace);
        ASSERT_TRUE(client.Running());
    }
    {
        SCOPED_TRACE("a message up, the player dies");
        ASSERT_NO_FATAL_FAILURE(pageMessage("点歌通知：四"));
        ASSERT_TRUE(WaitFor([&] { return shown("点歌通知：四"); }, 10000));
        ASSERT_EQ(kill(movies.PlayerPid(player), SIGKILL), 0);
        ASSERT_NO_FATAL_FAILURE(roomEndTold());
        EXPECT_FALSE(shown("点歌通知：四"));
        EXPECT_TRUE(songWindow().empty());
        ASSERT_TRUE(client.Running());
        ++player;
    }
    {
        SCOPED_TRACE("a message up, the frame minimised, the player dies");
        ASSERT_NO_FATAL_FAILURE(enterReady(79));
        ASSERT_NO_FATAL_FAILURE(requestSongs());
        ASSERT_NO_FATAL_FAILURE(pageMessage("点歌通知：五"));
        ASSERT_TRUE(WaitFor([&] { return shown("点歌通知：五"); }, 10000));
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_EQ(kill(movies.PlayerPid(player), SIGKILL), 0);
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return Count(Log(), "the room has ended: ") == 2; }));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_TRUE(FrameBack(frame)) << WindowState(frame);
        ASSERT_NO_FATAL_FAILURE(roomEndTold());
        EXPECT_FALSE(shown("点歌通知：五"));
        ASSERT_TRUE(client.Running());
    }
    Stop();
}

// Room links that come while rooms are entered, and rooms that end while their question waits. The
// latest link wins, and the user is asked about it once: a double or triple click on a room card
// while another room is entered asks once; a room the user never saw (its entry waited for the
// minimised frame) is replaced without a question. A question about a room that has ended is taken
// back. No wait dialog outlives its room. A room that gets ready while the question about another
// link waits is the room of its own link: its movie is told its room, and after "取消" the notice
// line names it.
TEST_F(TavMusicOverFrame, LinksAndRoomEndsWhileWindowsWait) {
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall());
    auto go = [&](int id) {
        hall.Order("go " + HallRoomLink(id));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return hall.Taken(); })) << Log();
    };
    auto connected = [&](size_t player) {
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return movies.PlayerPid(player) > 0; })) << Log();
    };
    auto ready = [&](size_t player) { Ready(movies, player); };
    auto asked = [&] { return !TextOnScreen(kQuestion, middle).isEmpty(); };
    // Nothing more comes over the frame for a while.
    auto nothingMore = [&] {
        EXPECT_FALSE(WaitFor([&] { return !WindowsOverFrame(frame).empty(); }, 2000)) << Log();
    };
    auto told = [&](const std::string& text) {
        ASSERT_TRUE(WaitFor([&] { return !TextPartOnScreen(text, middle).isEmpty(); }, 10000)) << Log();
        EXPECT_EQ(WindowsOverFrame(frame).size(), 1u);
        EXPECT_FALSE(asked());
        Click(frame, OkButton(g));
        EXPECT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
    };
    // The notice line with the title of each room that was open, as the frame shows it.
    std::map<int, QImage> titles;
    {
        SCOPED_TRACE("a room card clicked three times while another room is entered");
        ASSERT_NO_FATAL_FAILURE(go(78));
        ASSERT_NO_FATAL_FAILURE(connected(0));
        ASSERT_FALSE(WaitDialogShown().empty());
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(go(77));
        ASSERT_TRUE(WaitFor(asked, 10000)) << Log();
        // The question and the wait dialog of the room being entered.
        EXPECT_EQ(WindowsOverFrame(frame).size(), 2u);
        Click(frame, QuestionOkButton(g));
        ASSERT_NO_FATAL_FAILURE(connected(1));
        ASSERT_EQ(kill(movies.PlayerPid(1), SIGKILL), 0);
        ASSERT_NO_FATAL_FAILURE(told("无法进入房间"));
        nothingMore();
        ASSERT_TRUE(client.Running());
    }
    {
        SCOPED_TRACE("two links while the frame is minimised in the hall");
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_NO_FATAL_FAILURE(go(79));
        ASSERT_NO_FATAL_FAILURE(connected(2));
        ASSERT_NO_FATAL_FAILURE(go(80));
        ASSERT_NO_FATAL_FAILURE(connected(3));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_TRUE(FrameBack(frame)) << WindowState(frame);
        ASSERT_FALSE(WaitDialogShown().empty());
        EXPECT_EQ(WindowsOverFrame(frame).size(), 1u);
        EXPECT_FALSE(asked());
        ASSERT_NO_FATAL_FAILURE(ready(3));
        nothingMore();
        titles[80] = NoticeLine(frame);
    }
    {
        SCOPED_TRACE("two links while the frame is minimised in a room");
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_NO_FATAL_FAILURE(go(81));
        ASSERT_NO_FATAL_FAILURE(go(82));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_TRUE(FrameBack(frame)) << WindowState(frame);
        ASSERT_TRUE(WaitFor(asked, 10000)) << Log();
        EXPECT_EQ(WindowsOverFrame(frame).size(), 1u);
        Click(frame, QuestionOkButton(g));
        ASSERT_NO_FATAL_FAILURE(connected(4));
        ASSERT_NO_FATAL_FAILURE(ready(4));
        nothingMore();
        EXPECT_TRUE(movies.Has("\"82\"", 4)) << "the latest link's room";
        titles[82] = NoticeLine(frame);
        EXPECT_NE(titles[82], titles[80]);
    }
    {
        SCOPED_TRACE("the room ends while its question waits");
        ASSERT_NO_FATAL_FAILURE(go(83));
        ASSERT_TRUE(WaitFor(asked, 10000)) << Log();
        ASSERT_EQ(kill(movies.PlayerPid(4), SIGKILL), 0);
        ASSERT_NO_FATAL_FAILURE(told("房间已结束"));
        nothingMore();
        EXPECT_EQ(movies.Count(), 5u) << "no other room was entered";
        ASSERT_TRUE(client.Running());
    }
    {
        SCOPED_TRACE("a room gets ready while the question about another link waits, then 取消");
        ASSERT_NO_FATAL_FAILURE(go(80));
        ASSERT_NO_FATAL_FAILURE(connected(5));
        ASSERT_FALSE(WaitDialogShown().empty());
        ASSERT_NO_FATAL_FAILURE(go(82));
        ASSERT_TRUE(WaitFor(asked, 10000)) << Log();
        ASSERT_NO_FATAL_FAILURE(ready(5));
        EXPECT_TRUE(movies.Has("\"80\"", 5)) << "the room's movie is told another room";
        EXPECT_FALSE(movies.Has("\"82\"", 5)) << "the room's movie is told another room";
        ASSERT_TRUE(asked()) << "the question went with the ready";
        Click(frame, CancelButton(g));
        EXPECT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
        const QImage title = NoticeLine(frame);
        EXPECT_EQ(title, titles[80]) << "the notice line does not name room 80";
        EXPECT_NE(title, titles[82]);
        EXPECT_EQ(movies.Count(), 6u) << "no other room was entered";
    }
    Stop();
}


// Whatever the program opens over its minimised frame waits for the frame: nothing of it stands
// alone on the desktop, where the window manager would hand it the frame's activation. The
// window manager's activation and a second start bring the frame back with the window over it;
// once it is answered, a later second start brings the frame back too. The cases follow one
// another in one program; the hall enters each room.
TEST_F(TavMusicOverFrame, WhatOpensOverTheMinimisedFrameWaitsForIt) {
    struct Case {
        const char* name;
        enum Opened {
            kHallMessage,        // the hall page's script shows a message
            kEntryWait,          // no room is open, the hall follows a room link
            kQuestionCancelled,  // a room is open, the hall follows a link to another, "取消"
            kQuestionConfirmed,  // the same, "确定": the other room's entry follows
            kSeedWarning,        // the room's seed server cannot be reached when the user sings
        } opened;
        bool activation;  // brought back by the window manager's activation, else by a second start
    } cases[] = {
        {"a hall page's message, then a second start", Case::kHallMessage, false},
        {"a hall page's message, then the activation", Case::kHallMessage, true},
        {"the entry's wait dialog, then a second start", Case::kEntryWait, false},
        {"the entry's wait dialog, then the activation", Case::kEntryWait, true},
        {"the question before another room, then the activation and 取消", Case::kQuestionCancelled, true},
        {"the question before another room, then a second start and 取消", Case::kQuestionCancelled, false},
        {"the question before another room, then a second start and 确定", Case::kQuestionConfirmed, false},
        {"the room's warning, then the activation", Case::kSeedWarning, true},
        {"the room's warning, then a second start", Case::kSeedWarning, false},
    };
    RefusingPort seed;
    ASSERT_GT(seed.Port(), 0);
    InstallSeedLibrary();
    const std::string seedPart = "&SeedIP=127.0.0.1&SeedPort=" + std::to_string(seed.Port());
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall());
    size_t player = 0;  // the open room's movie player, by the order in which they connect
    bool inRoom = false;
    int room = 78;
    auto ready = [&] {
        Ready(movies, player);
        inRoom = true;
    };

    // Out of the open room, with the frame on the screen.
    auto leave = [&] {
        const size_t from = Log().size();
        ASSERT_TRUE(movies.Call("TavAppCloseFlash", {}, player));
        ASSERT_TRUE(LogHasSince(from, "Stop FCS")) << Log();
        ASSERT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
        inRoom = false;
        ++player;
    };
    bool sang = false;  // in the open room (whose engines are not there: its microphone stays open)

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opened == Case::kEntryWait && inRoom) {
            ASSERT_NO_FATAL_FAILURE(leave());
        }
        if (c.opened == Case::kSeedWarning && sang) {
            // A room of its own, to sing in.
            ASSERT_NO_FATAL_FAILURE(leave());
            ASSERT_NO_FATAL_FAILURE(EnterRoom(hall, movies, player, HallRoomLink(room++) + seedPart));
            ASSERT_NO_FATAL_FAILURE(ready());
            sang = false;
        }
        const size_t from = Log().size();
        const size_t players = movies.Count();
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        const std::string events = root + "/xev.txt";
        Child xev;
        ASSERT_NO_FATAL_FAILURE(WatchMaps(xev, events));
        switch (c.opened) {
            case Case::kQuestionCancelled:
            case Case::kQuestionConfirmed:
                hall.Order("go " + HallRoomLink(room) + seedPart);
                ASSERT_TRUE(LogHasSince(from, "RoomID=" + std::to_string(room) + "&")) << Log();
                ++room;
                break;
            case Case::kEntryWait:
                ASSERT_NO_FATAL_FAILURE(EnterRoom(hall, movies, player, HallRoomLink(room++) + seedPart));
                break;
            case Case::kSeedWarning:
                ASSERT_NO_FATAL_FAILURE(SingWithoutTheSeedServer(movies, player));
                sang = true;
                break;
            case Case::kHallMessage:
                hall.Order(std::string("alert ") + kHallNotice);
                ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return hall.Taken(); })) << Log();
                break;
        }

        ASSERT_NO_FATAL_FAILURE(BringBack(frame, c.activation));
        ASSERT_TRUE(FrameBack(frame)) << "the frame stays minimised: " << WindowState(frame);
        EXPECT_TRUE(FirstMappedIsTheFrame(frame, events));

        switch (c.opened) {
            case Case::kQuestionCancelled:
            case Case::kQuestionConfirmed: {
                ASSERT_TRUE(WaitFor([&] { return !TextOnScreen(kQuestion, middle).isEmpty(); }, 10000))
                    << "no question over the frame" << Log();
                const bool cancel = c.opened == Case::kQuestionCancelled;
                Click(frame, cancel ? CancelButton(g) : QuestionOkButton(g));
                EXPECT_TRUE(WaitFor([&] { return TextOnScreen(kQuestion, middle).isEmpty(); }, 10000));
                if (cancel) break;
                // The other room's entry: its wait dialog over the frame, also after the frame is
                // minimised with it and brought back.
                std::string wait = WaitDialogShown();
                ASSERT_FALSE(wait.empty()) << Log();
                EXPECT_TRUE(CentredOnFrame(frame, wait));
                ++player;
                ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return movies.PlayerPid(player) > 0; }))
                    << Log();
                ASSERT_NO_FATAL_FAILURE(Minimise(frame));
                ASSERT_NO_FATAL_FAILURE(StartAgain());
                ASSERT_TRUE(FrameBack(frame)) << "the frame stays minimised: " << WindowState(frame);
                wait = WaitDialogShown();
                ASSERT_FALSE(wait.empty()) << Log();
                EXPECT_TRUE(CentredOnFrame(frame, wait));
                ASSERT_NO_FATAL_FAILURE(ready());
                break;
            }
            case Case::kEntryWait: {
                const std::string wait = WaitDialogShown();
                ASSERT_FALSE(wait.empty()) << Log();
                EXPECT_TRUE(CentredOnFrame(frame, wait));
                ASSERT_NO_FATAL_FAILURE(ready());
                break;
            }
            case Case::kSeedWarning:
                EXPECT_TRUE(WaitFor(
                    [&] {
                        return !TextOnScreen(kSeedWarning[0], middle).isEmpty() &&
                               !TextOnScreen(kSeedWarning[1], middle).isEmpty();
                    },
                    10000))
                    << "no warning over the frame" << Log();
                Click(frame, OkButton(g));
                EXPECT_TRUE(WaitFor([&] { return TextOnScreen(kSeedWarning[0], g).isEmpty(); }, 10000));
                break;
            case Case::kHallMessage: {
                // The toolkit's message box, with the client's button.
                QRect ok;
                ASSERT_TRUE(WaitFor(
                    [&] {
                        return !ToolkitTextOnScreen(kHallNotice, g).isEmpty() &&
                               !(ok = ToolkitTextOnScreen("确定", g)).isEmpty();
                    },
                    10000))
                    << "no message with 确定 over the frame" << Log();
                EXPECT_EQ(WindowsOverFrame(frame).size(), 1u);
                ClickScreen(ok.center());
                EXPECT_TRUE(WaitFor([&] { return ToolkitTextOnScreen(kHallNotice, g).isEmpty(); }, 10000));
                break;
            }
        }

        // Once more, with nothing over the frame now: a second start.
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        EXPECT_TRUE(FrameBack(frame)) << "the frame stays minimised: " << WindowState(frame);
        if (c.opened == Case::kQuestionCancelled) {
            // The open room stays, and the other is not entered.
            EXPECT_EQ(Log().find("Stop FCS", from), std::string::npos) << Log();
            EXPECT_EQ(movies.Count(), players);
        }
    }
    Stop();
}


// The program ended (SIGTERM, as by the session's end) while the question before another room
// waits for the minimised frame ends at once and cleanly, its room stopped.
TEST_F(TavMusicOverFrame, ProgramEndsWhileAWindowWaitsForTheFrame) {
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall(
        {{"MoviePlayer", ROAD_MOVIE}}, "q507://Function=NewWin&UserID=101&AuthID=KEY-alice&RoomID=78&RoomName=R78&"));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return movies.PlayerPid() > 0; })) << Log();
    ASSERT_NO_FATAL_FAILURE(Ready(movies, 0));
    ASSERT_NO_FATAL_FAILURE(Minimise(frame));
    hall.Order("go " + HallRoomLink(79));
    ASSERT_TRUE(LogHas("RoomID=79&")) << Log();
    Stop();
    const std::string log = Log();
    EXPECT_NE(log.find("Stop FCS"), std::string::npos) << log;
    EXPECT_NE(log.find("TavMusicApp Exit"), std::string::npos) << log;
}

// A second start brings a minimised frame back every time, also after restores the window
// manager refused: here another program's modal window over the frame takes the activation the
// frame asks for, as long as it is up.
TEST_F(TavMusicOverFrame, SecondStartBringsTheFrameBackAfterARefusedRestore) {
    const std::string frame = StartFrame();
    ASSERT_FALSE(frame.empty());
    ASSERT_NO_FATAL_FAILURE(Minimise(frame));
    Child modal, decoy;
    const std::string said = root + "/modal.txt";
    ASSERT_TRUE(modal.Start("/bin/sh", {"-c", "exec \"$0\" \"$1\" >\"$2\"", MODAL_OVER_WINDOW, frame, said}));
    std::string over;
    ASSERT_TRUE(tavtest::WaitHelperReady(modal.Pid(), [&] {
        const std::string text = ReadFile(said);
        if (text.rfind("ready ", 0) != 0 || text.find('\n') == std::string::npos) return false;
        over = text.substr(6, text.find('\n') - 6);
        return Viewable(over);
    })) << ReadFile(said);
    // Another window has the focus, so that the window manager's answer to the frame's request
    // shows: it activates the modal window instead.
    ASSERT_TRUE(decoy.Start("/bin/sh", {"-c", "exec xev -name TavDecoy >/dev/null"}));
    std::string other;
    ASSERT_TRUE(tavtest::WaitHelperReady(decoy.Pid(), [&] {
        if ((other = WindowId("TavDecoy")).empty() || !Viewable(other)) return false;
        if (ActiveWindow() != WindowNumber(other)) Capture("xdotool windowactivate " + other);
        return ActiveWindow() == WindowNumber(other);
    }));
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    EXPECT_TRUE(tavtest::WaitHelperReady(modal.Pid(), [&] { return ActiveWindow() == WindowNumber(over); }))
        << "the frame did not ask the window manager to come back";
    EXPECT_NE(WindowState(frame).find("Iconic"), std::string::npos) << WindowState(frame);

    modal.Stop();
    decoy.Stop();
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    ASSERT_TRUE(FrameBack(frame)) << "the first second start after the refused one: " << WindowState(frame);
    ASSERT_NO_FATAL_FAILURE(Minimise(frame));
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    EXPECT_TRUE(FrameBack(frame)) << "the second one: " << WindowState(frame);
    Stop();
}

// A second start leaves a frame that is on the screen where and as it is: as it opened, moved
// by the user, or maximised by the window manager (the user's rule, which a window manager started
// anew applies as it takes the frame over). The states follow one another in one program.
TEST_F(TavMusicOverFrame, SecondStartLeavesAFrameOnTheScreenAsItIs) {
    const std::string frame = StartFrame();
    ASSERT_FALSE(frame.empty());
    ASSERT_TRUE(FrameBack(frame));
    auto netState = [&] { return Capture("xprop -id " + frame + " _NET_WM_STATE"); };
    enum State { kAsOpened, kMoved, kMaximised };
    for (State state : {kAsOpened, kMoved, kMaximised}) {
        SCOPED_TRACE(state == kAsOpened ? "as opened" : state == kMoved ? "moved" : "maximised");
        if (state == kMoved) {
            Capture("xdotool windowmove " + frame + " 30 20");
            ASSERT_TRUE(WaitFor([&] { return Geometry(frame).topLeft() == QPoint(30, 20); }, 10000))
                << Geometry(frame).x() << "," << Geometry(frame).y();
        } else if (state == kMaximised) {
            ASSERT_NO_FATAL_FAILURE(StartManager("<applications><application title=\"Ravo在线KTV\" type=\"normal\">"
                                                 "<maximized>yes</maximized></application></applications>"));
            ASSERT_TRUE(WaitFor([&] { return netState().find("MAXIMIZED_HORZ") != std::string::npos; }, 10000))
                << netState();
            ASSERT_TRUE(FrameBack(frame)) << WindowState(frame);
        }
        const QRect before = Geometry(frame);
        const std::string stateBefore = netState();
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        // A second start over the minimised frame follows; its restore is handled after the first
        // one, so the frame as it comes back shows what the first did to it.
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_TRUE(FrameBack(frame)) << WindowState(frame);
        EXPECT_EQ(Geometry(frame), before);
        EXPECT_EQ(netState(), stateBefore);
    }
    Stop();
}

// Two rooms the hall enters while the frame is minimised end at once (their movie player cannot
// be started, or none is named): the user is told each message once over the frame when it comes
// back. The same message twice is one message, answered by one "确定". Both cases in one program.
TEST_F(TavMusicOverFrame, TwoRoomEndsWhileMinimisedAreEachAnsweredOnce) {
    // A part of the first line of each message that stays as the rest of it (the player, why)
    // is worded.
    const std::string notStarted = "无法进入房间：影片播放程序", noPlayer = "没有可以播放房间影片的程序";
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall({{"MoviePlayer", "no-such-player"}}));
    int room = 81;
    for (bool sameMessage : {true, false}) {
        SCOPED_TRACE(sameMessage ? "the same message twice" : "two messages");
        const size_t ended = Count(Log(), "the room has ended: ");
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        Settings({{"MoviePlayer", "no-such-player"}});
        hall.Order("go " + HallRoomLink(room++));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return Count(Log(), "the room has ended: ") == ended + 1; }))
            << Log();
        if (!sameMessage) Settings({{"MoviePlayer", ""}});
        hall.Order("go " + HallRoomLink(room++));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return Count(Log(), "the room has ended: ") == ended + 2; }))
            << Log();

        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_TRUE(FrameBack(frame)) << "the frame stays minimised: " << WindowState(frame);
        std::vector<std::string> told = {notStarted};
        if (!sameMessage) told.push_back(noPlayer);
        while (!told.empty()) {
            std::string shown;
            ASSERT_TRUE(WaitFor(
                [&] {
                    for (const auto& text : told)
                        if (!TextPartOnScreen(text, middle).isEmpty()) return !(shown = text).empty();
                    return false;
                },
                10000))
                << "no message over the frame" << Log();
            // The same message twice is one window on the screen.
            if (sameMessage) {
                EXPECT_EQ(WindowsOverFrame(frame).size(), 1u);
            }
            Click(frame, OkButton(g));
            EXPECT_TRUE(WaitFor([&] { return TextPartOnScreen(shown, middle).isEmpty(); }, 10000)) << shown << " stays";
            told.erase(std::find(told.begin(), told.end(), shown));
        }
        // Nothing more to answer, also after the frame has been minimised and brought back.
        ASSERT_NO_FATAL_FAILURE(Minimise(frame));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        EXPECT_TRUE(FrameBack(frame)) << WindowState(frame);
        EXPECT_TRUE(TextPartOnScreen(notStarted, middle).isEmpty());
        EXPECT_TRUE(TextPartOnScreen(noPlayer, middle).isEmpty());
        EXPECT_TRUE(WindowsOverFrame(frame).empty());
    }
    Stop();
}

// Nothing of the program stands alone on the desktop while the frame is minimised, whatever order
// links, player deaths, readiness and the minimise come in (a window mapped while the window
// manager iconifies the frame is not iconified with it): 20 rounds of a link to room 77 or 78, the
// newest player killed every third round and made ready every fourth, the frame minimised 0.6 s
// after the link and brought back by the window manager's activation, a second start or a map
// request (as a simple task bar asks) in turn. While the frame is iconic, no window of the program
// stays viewable and normal to the window manager; once the frame is back, what waits over it is
// answered so that the next link enters a room again.
TEST_F(TavMusicOverFrame, NothingStandsAloneWhileTheFrameIsMinimised) {
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall());
    auto iconic = [&] { return WindowState(frame).find("Iconic") != std::string::npos; };
    // The program's windows that stand on the desktop while the frame is iconic.
    auto alone = [&] {
        std::string out;
        if (!iconic()) return out;
        std::istringstream ids(Capture("xdotool search --onlyvisible --pid " + std::to_string(client.Pid())));
        for (std::string id; std::getline(ids, id);)
            if (!id.empty() && id != frame && WindowState(id).find("Normal") != std::string::npos) out += " " + id;
        return iconic() ? out : std::string();
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const auto linked = std::chrono::steady_clock::now();
        hall.Order("go " + HallRoomLink(77 + round % 2));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return hall.Taken(); })) << Log();
        std::this_thread::sleep_until(linked + std::chrono::milliseconds(600));
        // The player's end and its message come as the window manager iconifies the frame.
        const size_t players = movies.Count();
        if (players > 0 && round % 4 == 3) movies.Call("TavAppReady", {"<number>1</number>"}, players - 1);
        if (players > 0 && round % 3 == 2) {
            if (const pid_t pid = movies.PlayerPid(players - 1)) kill(pid, SIGKILL);
        }
        // A window mapped as the window manager iconifies the frame may be activated by it, which
        // brings the frame back with the window over it; the user then minimises it again.
        bool minimised = false;
        for (int tries = 0; tries < 5 && !minimised; ++tries) {
            Capture("xdotool windowminimize " + frame);
            minimised = WaitFor(iconic, 5000);
        }
        ASSERT_TRUE(minimised) << WindowState(frame);
        // A window the window manager mapped as the frame went is taken off the desktop at once;
        // then nothing comes while the frame stays minimised.
        std::string standing;
        EXPECT_TRUE(WaitFor([&] { return (standing = alone()).empty(); }, 5000)) << "standing alone:" << standing;
        EXPECT_FALSE(WaitFor([&] { return !(standing = alone()).empty(); }, 1000)) << "standing alone:" << standing;

        switch (round % 3) {
            case 0: Capture("xdotool windowactivate " + frame); break;
            case 1: ASSERT_NO_FATAL_FAILURE(StartAgain()); break;
            case 2: Capture("xdotool windowmap " + frame); break;
        }
        ASSERT_TRUE(FrameBack(frame)) << "the frame stays minimised: " << WindowState(frame);
        // The question is answered "确定" and a message "确定", until only a wait dialog is left.
        for (int answered = 0; answered < 4; ++answered) {
            const std::string wait = VisibleWindow("Q507WaitDialog");
            const auto over = WindowsOverFrame(frame);
            if (over.empty() || (over.size() == 1 && over.front() == wait)) break;
            // (A question taken for a message is cancelled: the room stays.)
            Click(frame, TextOnScreen(kQuestion, middle).isEmpty() ? OkButton(g) : QuestionOkButton(g));
            WaitFor([&] { return WindowsOverFrame(frame) != over; }, 5000);
        }
    }
    Stop();
}

// The program with its accessibility tree on a session bus of the test's own: where its toolkit
// holds its windows, as a screen reader, a magnifier or an automation tool finds them.
class TavMusicToolkitPlaces : public TavMusicOverFrame {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TavMusicOverFrame::SetUp());
        if (const char* was = getenv("DBUS_SESSION_BUS_ADDRESS")) sessionBusBefore = was;
        const std::string said = root + "/run/bus.txt";
        ASSERT_TRUE(
            bus.Start("/bin/sh", {"-c", "exec dbus-daemon --session --nofork --print-address=1 >\"$1\"", "sh", said}));
        std::string address;
        ASSERT_TRUE(tavtest::WaitHelperReady(bus.Pid(), [&] {
            address = ReadFile(said);
            return address.find('\n') != std::string::npos;
        }));
        setenv("DBUS_SESSION_BUS_ADDRESS", address.substr(0, address.find('\n')).c_str(), 1);
        setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        // The session bus starts the accessibility bus, which then answers with its address.
        ASSERT_NE(Capture("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress")
                      .find("unix:"),
                  std::string::npos);
    }
    void TearDown() override {
        TavMusicOverFrame::TearDown();
        bus.Stop();
        unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        if (sessionBusBefore.empty()) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", sessionBusBefore.c_str(), 1);
        }
    }

    // The program's windows on the screen as its toolkit holds them.
    std::vector<QRect> ToolkitPlaces() {
        std::vector<QRect> out;
        std::istringstream lines(Capture(std::string(TOOLKIT_WINDOWS) + " " + std::to_string(client.Pid())));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            int x, y, w, h;
            if (fields >> x >> y >> w >> h) out.emplace_back(x, y, w, h);
        }
        return out;
    }
    static std::string Places(const std::vector<QRect>& places) {
        std::ostringstream out;
        for (const QRect& r : places) out << " " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        return places.empty() ? " none" : out.str();
    }
    // Where a window is on the screen, as the window system has it (its own area, inside the frame
    // the window manager may put around it).
    QRect ScreenPlace(const std::string& id) {
        const std::string info = Capture("xwininfo -id " + id);
        auto value = [&](const char* key) {
            const size_t at = info.find(key);
            return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + strlen(key));
        };
        return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"),
                     value("Height:"));
    }
    // The program's windows on the screen.
    std::vector<QRect> ShownPlaces() {
        std::vector<QRect> out;
        std::istringstream ids(Capture("xdotool search --onlyvisible --pid " + std::to_string(client.Pid())));
        for (std::string id; std::getline(ids, id);)
            if (!id.empty()) out.push_back(ScreenPlace(id));
        return out;
    }
    // That many windows of the program are on the screen, each where its toolkit holds it, and the
    // toolkit holds no other window on the screen. (The toolkit may learn a place a moment late;
    // one it never learns stays wrong.)
    ::testing::AssertionResult HeldWhereShown(size_t count) {
        std::vector<QRect> shown, held;
        const bool same = WaitFor(
            [&] {
                shown = ShownPlaces();
                held = ToolkitPlaces();
                if (shown.size() != count || held.size() != count) return false;
                for (const QRect& r : shown)
                    if (std::find(held.begin(), held.end(), r) == held.end()) return false;
                return true;
            },
            15000);
        if (same) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "on the screen:" << Places(shown) << "; held by the toolkit:"
                                             << Places(held);
    }

    std::string sessionBusBefore;
    Child bus;
};

// The frame's messages stand on the middle of the frame, and the toolkit holds them there, where
// a screen reader or an automation tool finds them and their button: rooms 77 and 78 in turn, each
// made ready and its movie player killed, then rooms whose player dies before they are ready. So
// does each entry's wait dialog.
TEST_F(TavMusicToolkitPlaces, RoomEndsAreToldWhereTheToolkitHoldsTheMessage) {
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall());
    EXPECT_TRUE(HeldWhereShown(1));
    size_t player = 0;
    for (int round = 0; round < 8; ++round) {
        const bool ready = round < 6;
        SCOPED_TRACE("round " + std::to_string(round + 1) + (ready ? ", the room ready" : ", before ready"));
        ASSERT_NO_FATAL_FAILURE(EnterRoom(hall, movies, player, HallRoomLink(77 + round % 2)));
        if (ready) {
            ASSERT_FALSE(WaitDialogShown().empty()) << Log();
            EXPECT_TRUE(HeldWhereShown(2)) << "the wait dialog";
            ASSERT_NO_FATAL_FAILURE(Ready(movies, player));
        }
        ASSERT_EQ(kill(movies.PlayerPid(player), SIGKILL), 0);
        const std::string text = ready ? roomEnded : "无法进入房间";
        ASSERT_TRUE(WaitFor(
            [&] { return !TextPartOnScreen(text, middle).isEmpty() && VisibleWindow("Q507WaitDialog").empty(); },
            10000))
            << Log();
        EXPECT_TRUE(HeldWhereShown(2)) << "the message";
        Click(frame, OkButton(g));
        ASSERT_TRUE(WaitFor([&] { return WindowsOverFrame(frame).empty(); }, 10000));
        ++player;
    }
    Stop();
}

// Every window the program opens over another stands where its toolkit holds it, as it is opened
// one after the other in one program: the system check at the start, the options, a hall page's
// message, question and prompt, the entry's wait dialog, the question before another room, the
// room's warning, the song window and its page's message over it, and the message about a movie
// player that cannot start, named by a long path. Each is answered where it stands on the screen.
TEST_F(TavMusicToolkitPlaces, EveryWindowOverAnotherIsWhereTheToolkitHoldsIt) {
    RefusingPort seed;
    ASSERT_GT(seed.Port(), 0);
    InstallSeedLibrary();
    const std::string seedPart = "&SeedIP=127.0.0.1&SeedPort=" + std::to_string(seed.Port());
    // The system check opens by itself a second after the frame.
    ASSERT_NO_FATAL_FAILURE(OpenFrameWithHall({{"MoviePlayer", ROAD_MOVIE}, {"AutoDetect", "0"}}));
    const QRect screenRect(0, 0, 1280, 800);
    // A window's point, the window standing on the middle of the frame.
    auto onMiddle = [&](QSize size, QPoint at) {
        return g.center() - QPoint(size.width() / 2 - 1, size.height() / 2 - 1) + at;
    };
    // A text the toolkit draws (a box's text or button) is clicked where it is on the screen.
    auto clickText = [&](const std::string& text, QRect area) {
        QRect at;
        ASSERT_TRUE(WaitFor([&] { return !(at = ToolkitTextOnScreen(text, area)).isEmpty(); }, 10000)) << text;
        ClickScreen(at.center());
    };
    auto gone = [&](size_t count) {
        EXPECT_TRUE(WaitFor([&] { return ShownPlaces().size() == count; }, 10000)) << Places(ShownPlaces());
    };
    {
        SCOPED_TRACE("the system check");
        ASSERT_TRUE(WaitFor([&] { return ShownPlaces().size() == 2; }, 20000)) << Log();
        EXPECT_TRUE(HeldWhereShown(2));
        ClickScreen(onMiddle({480, 339}, {442, 313}));  // its "关闭"
        gone(1);
    }
    {
        SCOPED_TRACE("the options");
        Click(frame, {g.width() - 97 - 27 + 13, 12});  // the caption's options button
        ASSERT_TRUE(WaitFor([&] { return ShownPlaces().size() == 2; }, 20000)) << Log();
        EXPECT_TRUE(HeldWhereShown(2));
        ClickScreen(onMiddle({500, 300}, {457, 17}));  // its close button
        gone(1);
    }
    for (const char* order : {"alert", "confirm", "prompt"}) {
        SCOPED_TRACE(std::string("a hall page's ") + order);
        hall.Order(std::string(order) + " 大厅通知：测试");
        ASSERT_TRUE(WaitFor([&] { return !ToolkitTextOnScreen("大厅通知：测试", g).isEmpty(); }, 20000)) << Log();
        EXPECT_TRUE(HeldWhereShown(2));
        clickText(std::string(order) == "alert" ? "确定" : "取消", g);
        gone(1);
    }
    size_t player = 0;
    {
        SCOPED_TRACE("the entry's wait dialog");
        ASSERT_NO_FATAL_FAILURE(EnterRoom(hall, movies, player, HallRoomLink(77) + seedPart));
        ASSERT_FALSE(WaitDialogShown().empty());
        EXPECT_TRUE(HeldWhereShown(2));
        ASSERT_NO_FATAL_FAILURE(Ready(movies, player));
    }
    {
        SCOPED_TRACE("the question before another room");
        hall.Order("go " + HallRoomLink(78));
        ASSERT_TRUE(WaitFor([&] { return !TextOnScreen(kQuestion, middle).isEmpty(); }, 20000)) << Log();
        EXPECT_TRUE(HeldWhereShown(2));
        Click(frame, CancelButton(g));
        gone(1);
    }
    {
        SCOPED_TRACE("the room's warning");
        ASSERT_NO_FATAL_FAILURE(SingWithoutTheSeedServer(movies, player));
        ASSERT_TRUE(WaitFor([&] { return !TextOnScreen(kSeedWarning[0], middle).isEmpty(); }, 20000)) << Log();
        EXPECT_TRUE(HeldWhereShown(2));
        Click(frame, OkButton(g));
        gone(1);
    }
    {
        SCOPED_TRACE("the song window and its page's message over it");
        hall.NewSongPage();
        ASSERT_TRUE(movies.Call("TavAppRequestMusic", {}, player));
        ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] { return hall.SongPolling(); })) << Log();
        EXPECT_TRUE(HeldWhereShown(2));
        hall.SongOrder("alert 点歌通知");
        ASSERT_TRUE(WaitFor([&] { return !ToolkitTextOnScreen("点歌通知", screenRect).isEmpty(); }, 20000)) << Log();
        EXPECT_TRUE(HeldWhereShown(3));
        const QRect text = ToolkitTextOnScreen("点歌通知", screenRect);
        clickText("确定", QRect(text.left() - 300, text.bottom(), 600, 120));
        gone(2);
        ASSERT_TRUE(movies.Call("TavAppCloseVodWnd", {}, player));
        gone(1);
    }
    {
        SCOPED_TRACE("a movie player that cannot start, named by a long path");
        const std::string missing = root + "/" + std::string(180, 'p') + "/player";
        Settings({{"MoviePlayer", missing}, {"VodURL", hall.SongUrl()}});
        hall.Order("go " + HallRoomLink(79));
        // Out of the open room first.
        ASSERT_TRUE(WaitFor([&] { return !TextOnScreen(kQuestion, middle).isEmpty(); }, 20000)) << Log();
        Click(frame, QuestionOkButton(g));
        ASSERT_TRUE(WaitFor([&] { return !TextPartOnScreen("无法进入房间", middle).isEmpty(); }, 20000)) << Log();
        EXPECT_TRUE(HeldWhereShown(2));
        Click(frame, OkButton(g));
        gone(1);
    }
    Stop();
}

// The login dialog's box (an update that failed) stands where its toolkit holds it, over the dialog.
TEST_F(TavMusicToolkitPlaces, LoginDialogsBoxIsWhereTheToolkitHoldsIt) {
    const std::string service = root + "/update-service";
    WriteFile(service + "/readme.txt", "new text");
    // Not the CRC-32 of "new text": the download fails.
    WriteFile(service + "/update.lst", "readme.txt\t8\t12345678\n");
    Child http;
    const int updatePort = StartUpdateServer(http, service, root + "/update.port");
    ASSERT_GT(updatePort, 0);
    Settings({{"AutoUpdate", "1"}, {"UpdateURL", "http://127.0.0.1:" + std::to_string(updatePort) + "/"}});
    ASSERT_TRUE(client.Start(TAVMUSIC, {}));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [&] {
        return !ToolkitTextOnScreen("抱歉，更新失败，稍后请重试。", QRect(0, 0, 1280, 800)).isEmpty();
    })) << Log();
    EXPECT_TRUE(HeldWhereShown(2));
    const QRect text = ToolkitTextOnScreen("抱歉，更新失败，稍后请重试。", QRect(0, 0, 1280, 800));
    const QRect ok = ToolkitTextOnScreen("确定", QRect(text.left() - 300, text.bottom(), 600, 120));
    ASSERT_FALSE(ok.isEmpty());
    ClickScreen(ok.center());
    int code = -1;
    EXPECT_TRUE(client.Wait(tavtest::kHelperWaitMs, &code)) << Log();
}

}  // namespace
