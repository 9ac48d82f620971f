// The real client program on its own Xvfb display, against the login service double.
#include <fcntl.h>
#include <sys/stat.h>

#include <QColor>
#include <QImage>

#include <cstdio>
#include <set>
#include <sstream>

#include "client/base/PasswordStroage.h"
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

    void StartDisplay() { ASSERT_TRUE(xvfb.Adopt(tavtest::StartXvfbDisplay("1280x1024x24"))) << "Xvfb did not start"; }
    void StartWindowManager() { ASSERT_TRUE(wm.Start("/usr/bin/openbox", {"--sm-disable"})); }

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
    client.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(client.Wait(10000, &code));
    EXPECT_EQ(code, 0);
}

TEST_F(TavMusicE2E, StaleLinkKeyLeadsToTheDialogAndTheStoredLoginReachesTheFrame) {
    Settings({});
    ASSERT_NO_FATAL_FAILURE(StoreAutoLogin());

    ASSERT_TRUE(client.Start(TAVMUSIC, {"q507://Function=NewWin&RoomID=6&UserID=999&AuthID=STALE&"}));
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [] { return tav::WindowExists(kDialogTitle); })) << Log();
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(), [] { return tav::WindowExists(kFrameTitle); })) << Log();
    // The dialog goes once the frame has taken its place.
    EXPECT_TRUE(tavtest::WaitHelperReady(client.Pid(), [] { return !tav::WindowExists(kDialogTitle); }));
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
    ASSERT_TRUE(xev.Start("/bin/sh", {"-c", "exec stdbuf -oL xev -root -event substructure -event property >\"$1\"",
                                      "sh", events}));
    // Listening once it reports a property set on the root window.
    ASSERT_TRUE(WaitFor(
        [&] {
            Capture("xprop -root -f _TAV_XEV_READY 8s -set _TAV_XEV_READY 1");
            return ReadFile(events).find("_TAV_XEV_READY") != std::string::npos;
        },
        20000));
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
    Capture("xdotool windowminimize " + id);
    ASSERT_TRUE(tavtest::WaitHelperReady(client.Pid(),
                                         [&] { return WindowState(id).find("Iconic") != std::string::npos; }))
        << WindowState(id);

    ASSERT_TRUE(second.Start(TAVMUSIC, {link}));
    int code = -1;
    ASSERT_TRUE(second.Wait(tavtest::kHelperWaitMs, &code));
    EXPECT_EQ(code, 0);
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
        30000));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(dialogSeen);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(install + "/updater.txt"); }, 20000));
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
    ASSERT_TRUE(client.Wait(30000, &code)) << Log();
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(install + "/restarted.txt"); }, 60000)) << Log();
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
    client.Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(client.Wait(10000, &code));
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
    client.Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(client.Wait(10000, &code));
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
    ASSERT_TRUE(client.Wait(60000, &code)) << Log();
    EXPECT_EQ(code, 0);
}

}  // namespace
