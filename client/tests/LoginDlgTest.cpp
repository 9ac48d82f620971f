// The login dialog and the application's start-up steps against the login service double.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLabel>
#include "client/skin/ProgressStatic.h"
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>

#include "client/base/PasswordStroage.h"
#include "client/app/TavMusicApp.h"
#include "client/base/VelaBaseRegistry.h"
#include "client/ui/loginDlg.h"
#include "client/tests/AppTestSupport.h"
#include "platform/ui/tests/UiTestUtil.h"

using namespace apptest;
using tav::ui::test::PumpUntil;
using Clock = std::chrono::steady_clock;

namespace {

// One double and one installation folder for the whole program.
class Environment : public ::testing::Environment {
public:
    // Points the install, registry, config, data and runtime folders into one temporary folder, so
    // every path derived from these variables lands there. It then starts the login service double
    // once for the whole program.
    void SetUp() override {
        dir = MakeTempDir("login");
        setenv("TAV_INSTALL_DIR", dir.c_str(), 1);
        setenv("TAV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        // The dialog's title is announced in this test's own namespace.
        fs::create_directories(dir + "/run");
        // The XDG base directory rules expect the runtime folder to be accessible to its owner
        // only.
        fs::permissions(dir + "/run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        // StartLoginDouble returns the port the double listens on. A value of 0 or less fails
        // set-up with the hint shown.
        port = StartLoginDouble(service, dir);
        ASSERT_GT(port, 0) << "the login service double did not start (did npm ci run in tests/?)";
    }
    void TearDown() override {
        service.Stop();
        fs::remove_all(dir);
    }
    // Static, so the fixture and Host() can read these without holding the environment object.
    static inline std::string dir;
    static inline int port = 0;
    Child service;
};
// gtest takes ownership of the environment, calls SetUp before the first test and TearDown after
// the last. g_env exists only so the registration runs during static initialization.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

std::string Host() { return "127.0.0.1:" + std::to_string(Environment::port); }

class LoginDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts without q507.pi, which a failed login must not create, and with the
        // default settings.
        fs::remove(Environment::dir + "/q507.pi");
        Settings({});
    }
    // The defaults turn off auto update and point at the double's host and its login and query
    // paths. Extra entries override or add keys; {"AutoUpdate","1"} replaces the "0".
    void Settings(std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> values = {{"AutoUpdate", "0"},
                                                     {"HessionObject", Host()},
                                                     {"LoginObject", "/svc/login"},
                                                     {"QueryObject", "/svc/query"}};
        for (auto& [k, v] : extra) values[k] = v;
        WriteSettings(Environment::dir, values);
    }
    template <class W>
    W* Child(CloginDlg& dlg, int id) {
        // Controls are looked up by object name, which is their control id written in decimal.
        return dlg.findChild<W*>(QString::number(id));
    }
    void Login(CloginDlg& dlg, const char* user, const char* password) {
        // The fields are filled and login clicked only after UpdateCheckDone reports the update
        // check finished.
        ASSERT_TRUE(PumpUntil([&] { return dlg.UpdateCheckDone(); }));
        Child<QComboBox>(dlg, CloginDlg::IDC_USER)->setEditText(QString::fromUtf8(user));
        Child<QLineEdit>(dlg, CloginDlg::IDC_PASSWORD)->setText(QString::fromUtf8(password));
        Child<QPushButton>(dlg, CloginDlg::IDC_LOGIN)->click();
    }
};

TEST_F(LoginDlgTest, RefusedPasswordKeepsTheDialogOpen) {
    CloginDlg dlg;
    dlg.SetStatusText("Q507音乐网");
    dlg.Open();
    EXPECT_EQ(dlg.StatusLine(), "Q507音乐网");
    EXPECT_EQ(dlg.windowTitle(), "TavMusic");
    Login(dlg, "alice", "wrong");
    // After a refused password, the dialog stays open, the password field is cleared, the user
    // name is kept, and the double recorded the call with both strings.
    ASSERT_TRUE(PumpUntil([&] { return dlg.StatusLine() == "密码错误"; })) << dlg.StatusLine();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(Child<QLineEdit>(dlg, CloginDlg::IDC_PASSWORD)->text().isEmpty());
    EXPECT_EQ(Child<QComboBox>(dlg, CloginDlg::IDC_USER)->currentText(), "alice");
    EXPECT_EQ(LastCall(Environment::port), "remoteLogin(S'alice',S'wrong',)");

    // An unknown user clears the user name as well, not just the password.
    Login(dlg, "nobody", "x");
    ASSERT_TRUE(PumpUntil([&] { return dlg.StatusLine() == "用户名不存在"; })) << dlg.StatusLine();
    EXPECT_TRUE(Child<QComboBox>(dlg, CloginDlg::IDC_USER)->currentText().isEmpty());
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(LoginDlgTest, KeyAnswerEndsWithOkAndRemembersTheUser) {
    CloginDlg dlg;
    dlg.Open();
    // Checking auto login also checks the remember box.
    Child<QCheckBox>(dlg, CloginDlg::IDC_AUTO_LOGIN)->click();
    EXPECT_TRUE(Child<QCheckBox>(dlg, CloginDlg::IDC_REMEMBER)->isChecked());
    ASSERT_TRUE(PumpUntil([&] { return dlg.UpdateCheckDone(); }));
    // AutoUpdate=0: no check, the version at once.
    EXPECT_EQ(dlg.findChild<QLabel*>(QString::number(CloginDlg::IDC_VERSION))->text().toStdString(),
              [] {
                  // Builds the expected version text from module info the way the dialog does, so
                  // the test does not hard-code a version.
                  CVelaBaseRegistry registry;
                  registry.ReadModuleInfo();
                  return registry.FileVersionText();
              }());
    Child<QComboBox>(dlg, CloginDlg::IDC_USER)->setEditText(QStringLiteral("中文"));
    auto* passwordBox = Child<QLineEdit>(dlg, CloginDlg::IDC_PASSWORD);
    passwordBox->setText(QStringLiteral("密码"));
    // Enter logs in like the button.
    QTest::keyClick(passwordBox, Qt::Key_Return);
    // Login succeeds when the dialog hides. StatusLine is printed if it never does.
    ASSERT_TRUE(PumpUntil([&] { return !dlg.isVisible(); })) << dlg.StatusLine();
    EXPECT_EQ(dlg.result(), CloginDlg::kOk);
    // The key the double returns keeps its non-ASCII text intact through the Hessian round trip.
    EXPECT_EQ(dlg.m_strAuthKey, "钥匙-中文");
    EXPECT_EQ(dlg.m_nGuestUserId, 0);

    // With remember on, a successful login stores the user's password, the last user and the
    // auto-login flag, and a fresh store reads them back.
    CPasswordStroage store(Environment::dir);
    store.Load();
    std::string password;
    EXPECT_TRUE(store.Lookup("中文", &password));
    EXPECT_EQ(password, "密码");
    EXPECT_EQ(store.lastUser, "中文");
    EXPECT_TRUE(store.autoLogin);
}

TEST_F(LoginDlgTest, NoAnswerIsAFailureNotALogin) {
    // Nothing is expected to listen on port 1 of the loopback address, so the login call gets no
    // answer.
    Settings({{"HessionObject", "127.0.0.1:1"}});
    CloginDlg dlg;
    dlg.Open();
    Login(dlg, "alice", "secret");
    ASSERT_TRUE(PumpUntil([&] { return dlg.StatusLine() == "登录失败，请检查网络后重试"; })) << dlg.StatusLine();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.m_strAuthKey.empty());
    // A failed call must leave no stored password.
    EXPECT_FALSE(fs::exists(Environment::dir + "/q507.pi"));
}

TEST_F(LoginDlgTest, GuestLogin) {
    // This mode makes the double refuse guest logins as full. The dialog stays open, shows the
    // full status and sets m_nGuestUserId to -2.
    Settings({{"LoginObject", "/svc/login?mode=guestfull"}});
    {
        CloginDlg dlg;
        dlg.Open();
        ASSERT_TRUE(PumpUntil([&] { return dlg.UpdateCheckDone(); }));
        Child<QPushButton>(dlg, CloginDlg::IDC_GUEST)->click();
        ASSERT_TRUE(PumpUntil([&] { return dlg.StatusLine() == "游客名额已满，请稍后再试"; })) << dlg.StatusLine();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.m_nGuestUserId, -2);
    }
    Settings({});
    CloginDlg dlg;
    dlg.Open();
    ASSERT_TRUE(PumpUntil([&] { return dlg.UpdateCheckDone(); }));
    Child<QPushButton>(dlg, CloginDlg::IDC_GUEST)->click();
    // With default settings the guest login succeeds with an id above 1000 and a key starting
    // "GUEST-". rfind with position 0 is the usual starts-with check.
    ASSERT_TRUE(PumpUntil([&] { return !dlg.isVisible(); })) << dlg.StatusLine();
    EXPECT_EQ(dlg.result(), CloginDlg::kOk);
    EXPECT_GT(dlg.m_nGuestUserId, 1000);
    EXPECT_EQ(dlg.m_strAuthKey.rfind("GUEST-", 0), 0u);
}

TEST_F(LoginDlgTest, StoredUserLogsInByItselfAboutASecondAfterTheCheck) {
    CPasswordStroage store(Environment::dir);
    store.SetAt("alice", "secret");
    store.lastUser = "alice";
    store.autoLogin = true;
    ASSERT_TRUE(store.Save());
    CloginDlg dlg;
    dlg.Open();
    // Open fills the password and the auto-login box from the saved store before any network call.
    EXPECT_EQ(Child<QLineEdit>(dlg, CloginDlg::IDC_PASSWORD)->text(), "secret");
    EXPECT_TRUE(Child<QCheckBox>(dlg, CloginDlg::IDC_AUTO_LOGIN)->isChecked());
    ASSERT_TRUE(PumpUntil([&] { return dlg.UpdateCheckDone(); }));
    auto checked = Clock::now();
    ASSERT_TRUE(PumpUntil([&] { return !dlg.isVisible(); }, tavtest::kHelperWaitMs)) << dlg.StatusLine();
    auto elapsed = Clock::now() - checked;
    // The automatic login must come at least 0.7 s after the check ends, with up to 5 s allowed
    // for a slow machine.
    EXPECT_GT(elapsed, std::chrono::milliseconds(700));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(LastCall(Environment::port), "remoteLogin(S'alice',S'secret',)");
    EXPECT_EQ(dlg.result(), CloginDlg::kOk);
    EXPECT_EQ(dlg.m_strAuthKey, "KEY-alice");
}

TEST_F(LoginDlgTest, FailedUpdateCheckIsShownButLoginWorks) {
    // An update URL on port 1 makes the check fail. The error is shown, and a manual login still
    // succeeds afterwards.
    Settings({{"AutoUpdate", "1"}, {"UpdateURL", "http://127.0.0.1:1/update/"}});
    CloginDlg dlg;
    dlg.Open();
    ASSERT_TRUE(PumpUntil([&] { return dlg.UpdateCheckDone(); }, tavtest::kHelperWaitMs));
    EXPECT_EQ(dlg.StatusLine(), "更新发生错误，建议退出重新更新");
    Login(dlg, "alice", "secret");
    ASSERT_TRUE(PumpUntil([&] { return !dlg.isVisible(); })) << dlg.StatusLine();
    EXPECT_EQ(dlg.result(), CloginDlg::kOk);
}

TEST_F(LoginDlgTest, UpdateRefusesLoginAndEndsTheDialogForTheUpdater) {
    std::string service = Environment::dir + "/update-service";
    WriteFile(service + "/new.txt", "new text");
    // Each line of the update list holds a file name, its size in bytes and its CRC-32 in hex,
    // separated by tabs.
    WriteFile(service + "/update.lst", "new.txt\t8\tb4e46404\n");  // CRC-32 of "new text"
    apptest::Child http;
    // StartUpdateServer serves the folder, writes its port to update.port and returns that port,
    // or 0 or less on failure.
    int port = StartUpdateServer(http, service, Environment::dir + "/update.port");
    ASSERT_GT(port, 0);
    Settings({{"AutoUpdate", "1"}, {"UpdateURL", "http://127.0.0.1:" + std::to_string(port) + "/"}});
    CloginDlg dlg;
    dlg.Open();
    ASSERT_TRUE(PumpUntil([&] { return !dlg.isVisible(); }, tavtest::kHelperWaitMs)) << dlg.StatusLine();
    // No updater in this folder: the dialog still ends, so that the program exits.
    EXPECT_EQ(dlg.result(), CloginDlg::kCancel);
    // On the update path the check never reports done, login stays disabled and the progress bar
    // reaches 100.
    EXPECT_FALSE(dlg.UpdateCheckDone());
    EXPECT_FALSE(Child<QPushButton>(dlg, CloginDlg::IDC_LOGIN)->isEnabled());
    EXPECT_EQ(Child<CProgressStatic>(dlg, CloginDlg::IDC_PROGRESS)->GetPos(), 100);
    // The downloaded file lands under update/ in the install folder. It and q507.tmp are removed
    // so later tests start without them.
    EXPECT_EQ(ReadFile(Environment::dir + "/update/new.txt"), "new text");
    fs::remove_all(Environment::dir + "/update");
    fs::remove(Environment::dir + "/q507.tmp");
}

// A failed update is told in a box, after which the updater takes over (it starts the client
// again). The program ended while the box waits hands nothing over: the dialog only ends.
TEST_F(LoginDlgTest, ProgramEndedDuringTheFailedUpdatesBoxHandsNothingOver) {
    const std::string started = Environment::dir + "/updater-started";
    // The TavUpdate script only creates updater-started beside itself, so the test can tell
    // whether it was launched.
    WriteFile(Environment::dir + "/TavUpdate", "#!/bin/sh\ntouch \"$(dirname \"$0\")/updater-started\"\n");
    fs::permissions(Environment::dir + "/TavUpdate", fs::perms(0755));
    // With ended false, the box is answered and the updater must start. With ended true, the
    // program is ended while the box waits and nothing may start.
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "the program ends" : "the box is answered");
        fs::remove(started);
        CloginDlg dlg;
        dlg.Open();
        ASSERT_TRUE(PumpUntil([&] { return dlg.isVisible(); }));
        // Inside the box's wait.
        QTimer::singleShot(0, &dlg, [&] {
            tav::ui::MessageBox* box = nullptr;
            PumpUntil([&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* b = dynamic_cast<tav::ui::MessageBox*>(w); b && b->isVisible()) box = b;
                return box != nullptr;
            });
            ASSERT_NE(box, nullptr);
            if (ended) {
                tav::ui::EndProgram(0);
            } else {
                box->Buttons().front()->click();
            }
        });
        // Returns only after the box has closed and the dialog has ended, so the checks that
        // follow see the final state.
        tav::ui::SendAppMessage(&dlg, tav::ui::WM_UPDATE_FINISHED, 0);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), CloginDlg::kCancel);
        // In the ended case, one second without the marker counts as success. The answered case
        // waits the full helper time for the marker to appear.
        EXPECT_EQ(PumpUntil([&] { return fs::exists(started); }, ended ? 1000 : tavtest::kHelperWaitMs), !ended);
    }
    // The event loops of the next tests run again.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    fs::remove(Environment::dir + "/TavUpdate");
}

// ---- start-up steps of the application ----

TEST(TavMusicApp, CommandLineAndRoomLink) {
    // An empty roomId means no link was taken. RoomName then keeps its default text, and SeedPort
    // stays empty. A taken link without SeedPort gets 26893, so that default comes from
    // ParseRoomLink. A scheme in capitals, or a link without Function=NewWin, is not taken.
    struct Case {
        std::vector<std::string> args;
        std::string roomId, userId, authId, roomName, seedPort;
    } cases[] = {
        // As a browser passes it: quoted, each parameter followed by "&".
        {{"\"q507://Function=NewWin&RoomID=5&UserID=7&AuthID=7-abc&\""}, "5", "7", "7-abc", "房间", "26893"},
        // The last parameter without "&" loses the closing quote with the opening one.
        {{"\"q507://Function=NewWin&RoomID=5&RoomName=Hall\""}, "5", "", "", "Hall", "26893"},
        // As the desktop passes it: unquoted, one argument.
        {{"q507://Function=NewWin&RoomID=9&SeedPort=1000&AuthID=x"}, "9", "", "x", "房间", "1000"},
        // With blanks the argument is quoted again when joined.
        {{"-d", "q507://Function=NewWin&RoomID=3&RoomName=My Room"}, "", "", "", "房间", ""},
        {{"q507://Function=NewWin&RoomID=3&RoomName=My Room"}, "3", "", "", "My Room", "26893"},
        {{"q507://RoomID=5&UserID=7"}, "", "", "", "房间", ""},
        {{"Q507://Function=NewWin&RoomID=5"}, "", "", "", "房间", ""},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("TavMusic")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        // TakeRoomLink decides whether the joined text holds a usable link and, when it does,
        // leaves the link text for ParseRoomLink.
        std::string text = CTavMusicApp::JoinCommandLine(static_cast<int>(argv.size()), argv.data());
        CTavMusicApp app;
        if (CTavMusicApp::TakeRoomLink(&text)) app.ParseRoomLink(text);
        const RoomLinkInfo& link = app.m_data.roomLink;
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(link.RoomID, c.roomId);
        EXPECT_EQ(link.UserID, c.userId);
        EXPECT_EQ(link.AuthID, c.authId);
        EXPECT_EQ(link.RoomName, c.roomName);
        EXPECT_EQ(link.SeedPort, c.seedPort);
    }
}

TEST(TavMusicApp, RoomIdentityFollowsTheKey) {
    CTavMusicApp app;
    app.m_data.roomLink.RoomID = "12";
    app.m_data.authKey = "345-xyz";
    // The room id is parsed into m_nRoomId. The link's user id becomes the part of the key before
    // the dash, so "345-xyz" gives "345", and AuthID takes the whole key.
    app.ApplyRoomIdentity(false);
    EXPECT_EQ(app.m_nRoomId, 12);
    EXPECT_EQ(app.m_data.roomLink.UserID, "345");
    EXPECT_EQ(app.m_data.roomLink.AuthID, "345-xyz");

    // A link user keeps its own key when that key was accepted...
    app.m_data.roomLink.UserID = "7";
    app.m_data.roomLink.AuthID = "7-old";
    app.m_data.authKey = "7-old";
    app.ApplyRoomIdentity(false);
    EXPECT_EQ(app.m_data.roomLink.UserID, "7");
    // ...and takes the new one after a login in the dialog.
    app.m_data.authKey = "88-new";
    app.ApplyRoomIdentity(true);
    EXPECT_EQ(app.m_data.roomLink.UserID, "88");
    EXPECT_EQ(app.m_data.roomLink.AuthID, "88-new");

    app.m_data.authKey = "nodash";
    // A key with no dash leaves the user id empty.
    app.ApplyRoomIdentity(true);
    EXPECT_EQ(app.m_data.roomLink.UserID, "");
}

TEST(TavMusicApp, FlashSettingsAreCopiedOnlyIntoAnExistingFolder) {
    std::string work = MakeTempDir("flash");
    std::string old = tav::CurrentDirectory();
    // The source settings.sol is placed in the current folder, so the test switches into a fresh
    // one and restores the old one at the end.
    ASSERT_TRUE(tav::SetCurrentDirectory(work));
    WriteFile(work + "/settings.sol", "sol");
    std::string target = CTavMusicApp::FlashSettingsPath();
    // The target path is built from XDG_CONFIG_HOME, which Environment set to the temporary config
    // folder.
    EXPECT_EQ(target, Environment::dir +
                          "/config/Macromedia/Flash Player/macromedia.com/support/flashplayer/sys/#local/settings.sol");
    CTavMusicApp app;
    fs::remove_all(Environment::dir + "/config/Macromedia");
    // With the target folder missing, the copy fails and creates no folder. With the folder
    // present, it overwrites the older file.
    EXPECT_FALSE(app.CopyFlashSettings());
    EXPECT_FALSE(fs::exists(fs::path(target).parent_path()));
    fs::create_directories(fs::path(target).parent_path());
    WriteFile(target, "older");
    EXPECT_TRUE(app.CopyFlashSettings());
    EXPECT_EQ(ReadFile(target), "sol");
    tav::SetCurrentDirectory(old);
    fs::remove_all(work);
}

TEST(TavMusicApp, ExitDuringAHungKeepAliveCallReturnsAtOnce) {
    // This mode makes the double hold its answer for 60 seconds, so the renewal call is still in
    // flight when the stop is requested.
    WriteSettings(Environment::dir, {{"HessionObject", Host()},
                                     {"LoginObject", "/svc/login?mode=slow&delay=60000"},
                                     {"QueryObject", "/svc/query"}});
    CTavMusicApp app;
    app.m_data.authKey = "KEY-alice";
    app.StartKeepAlive(200);
    // The renewal reaches the service and hangs there.
    ASSERT_TRUE(WaitFor([] { return LastCall(Environment::port) == "authKey(S'KEY-alice',)"; }, tavtest::kHelperWaitMs));
    // The extra 300 ms lets the stop land well inside the hung call rather than just before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    app.StopKeepAlive();
    // Stopping must return within 1.5 s, far short of the 60-second hang, and leave the keep-alive
    // not running.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(app.KeepAliveRunning());

    // Waiting between renewals, it ends through the event.
    app.StartKeepAlive(CTavMusicApp::kKeepAliveMs);
    start = Clock::now();
    app.StopKeepAlive();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST(TavMusicApp, KeepAliveRenewsAndNeverShowsTheKey) {
    WriteSettings(Environment::dir,
                  {{"HessionObject", Host()}, {"LoginObject", "/svc/login"}, {"QueryObject", "/svc/query"}});
    CTavMusicApp app;
    // The debug console makes the keep-alive write to stderr, which is captured to check that its
    // output has the masked line with CRLF endings and never the key itself.
    app.m_bDebugConsole = true;
    app.m_data.authKey = "KEY-zoe";
    testing::internal::CaptureStderr();
    app.StartKeepAlive(100);
    ASSERT_TRUE(WaitFor([] { return LastCall(Environment::port) == "authKey(S'KEY-zoe',)"; }, tavtest::kHelperWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.StopKeepAlive();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("==========***==========\r\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("KEY-zoe"), std::string::npos) << err;
}

TEST(TavMusicApp, GuestIsLoggedOutAtExit) {
    WriteSettings(Environment::dir,
                  {{"HessionObject", Host()}, {"LoginObject", "/svc/login"}, {"QueryObject", "/svc/query"}});
    CTavMusicApp app;
    app.m_nGuestUserId = 4321;
    // ExitInstance logs the guest out. The double lists logged-out ids separated by commas, so
    // both ends are wrapped in commas to match 4321 as a whole id and not inside, say, 14321.
    app.ExitInstance();
    std::string out = HttpGet("http://" + Host() + "/interop/loggedout");
    EXPECT_NE(("," + out + ",").find(",4321,"), std::string::npos) << out;
}

}  // namespace
