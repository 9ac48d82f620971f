#include "client/app/TavMusicApp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/base/ClientSettings.h"
#include "client/service/LoginService.h"
#include "client/ui/WaitDialog.h"
#include "client/ui/loginDlg.h"
#include "client/room/RoomEngine.h"
#include "client/web/OptionDlg.h"
#include "client/web/SysPro.h"
#include "client/room/RoomServices.h"
#include "client/room/DownLoadFileManager.h"
#include "client/web/HallHtmlView.h"
#include "client/web/RequstDialog.h"
#include "client/web/NoticeView.h"
#include "client/web/UrlParam.h"
#include "client/web/WebEngine.h"
#include "platform/CrashReport.h"
#include "platform/Http.h"
#include "platform/Process.h"
#include "platform/ui/FlashXml.h"
#include "tav/UpdaterFiles.h"

using namespace tav::ui;

namespace {

constexpr char kLinkPrefix[] = "q507://";
constexpr size_t kLinkPrefixLength = sizeof kLinkPrefix - 1;

// A key that does not fit the service's 256-byte buffer goes as the empty text.
std::string KeyArgument(const std::string& key) { return key.size() + 1 > 256 ? std::string() : key; }

std::string Masked(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

// What a crash report lists; the log file once it is open.
std::vector<std::string> CrashFiles() {
    std::string folder = GetAppFolder();
    std::vector<std::string> files = {folder + "/dummy.log", folder + "/dummy.ini"};
    std::string log = GetCurrentLogFileName();
    if (!log.empty()) files.push_back(log);
    return files;
}

// SIGTERM and SIGINT end the program in order, through the event loop.
int g_signalPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
    char c = 1;
    (void)!write(g_signalPipe[1], &c, 1);
}

void InstallTerminateHandler(QObject* owner) {
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char buf[16];
        while (read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        TavLog("TavMusicApp terminate request");
        // Modal dialogs end as if cancelled, then every event loop.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) dialog->reject();
        }
        EndProgram(0);
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

std::string GetAppFolder() { return tav::InstallFolder(); }

std::string GetAppDataFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return config;
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.config";
    return {};
}

CTavMusicApp::CTavMusicApp() = default;

CTavMusicApp::~CTavMusicApp() {
    StopKeepAlive();
    m_pFrame.reset();
}

std::string CTavMusicApp::JoinCommandLine(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (i > 1) text += ' ';
        if (arg.empty() || arg.find_first_of(" \t") != std::string::npos)
            text += '"' + arg + '"';
        else
            text += arg;
    }
    return text;
}

bool CTavMusicApp::TakeRoomLink(std::string* text) {
    bool quoted = !text->empty() && text->front() == '"';
    size_t start = quoted ? 1 : 0;
    if (text->compare(start, kLinkPrefixLength, kLinkPrefix) != 0) return false;
    TavLog("start from web[%s]", kLinkPrefix);
    text->erase(0, start + kLinkPrefixLength);
    if (quoted && !text->empty() && text->back() == '"') text->pop_back();
    TavLog("command: [%s]", text->c_str());
    return true;
}

void CTavMusicApp::ParseRoomLink(const std::string& text) {
    ::ParseRoomLink(text, m_data.roomLink, ReadClientSetting("SeedServer", ClientSettingsPath(GetAppFolder())));
}

std::string CTavMusicApp::UserIdOfKey(const std::string& key) {
    size_t dash = key.find('-');
    return dash == std::string::npos ? std::string() : key.substr(0, dash);
}

void CTavMusicApp::ApplyRoomIdentity(bool keyFromDialog) {
    RoomLinkInfo& link = m_data.roomLink;
    if (link.RoomID.empty()) return;
    m_nRoomId = DecimalValue(link.RoomID);
    // A key from the dialog belongs to whoever logged in there, not to the link's user.
    if (link.UserID.empty() || keyFromDialog) {
        link.UserID = UserIdOfKey(m_data.authKey);
        link.AuthID = m_data.authKey;
    }
}

std::string CTavMusicApp::FlashSettingsPath() {
    std::string base = GetAppDataFolder();
    if (base.empty()) return {};
    return base + "/Macromedia/Flash Player/macromedia.com/support/flashplayer/sys/#local/settings.sol";
}

bool CTavMusicApp::CopyFlashSettings() {
    std::string target = FlashSettingsPath();
    std::error_code ec;
    if (target.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        // The player's folder is never created here: without a player there is nothing to set.
        std::filesystem::copy_file("settings.sol", target, std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (!ec) return true;
    TavLog("copy flash setting.sol failed. ERRORCODE[%08X]", static_cast<unsigned>(ec.value()));
    return false;
}

bool CTavMusicApp::InstallCrashReport(bool restart) {
    tav::CrashReportInfo info;
    info.appName = "Ravo客户端";
    info.appVersion = m_registry.FileVersionText();
    info.folder = GetAppFolder();
    info.files = CrashFiles();
    if (restart) info.restartArgv = {tav::ProgramPath(), "/restart"};
    return tav::CrashReportInstall(info);
}

bool CTavMusicApp::InitInstance(int argc, char** argv) {
    // One instance: a second start brings the first one back.
    if (!m_instance.Acquire(kInstanceName)) {
        tav::RequestWindowRestore(CMainFrame::kTitle);
        return false;
    }
    // An update that was cut short leaves its journal: the installation may be half
    // replaced, and only the updater may run on it.
    struct stat journal;
    if (lstat((tav::InstallFolder() + "/" + tav::updater::kJournalFile).c_str(), &journal) == 0) {
        if (!StartUpdater()) std::fprintf(stderr, "cannot start the updater to finish an update\n");
        return false;
    }
    QApplication::setQuitOnLastWindowClosed(false);

    // Module information, then the crash reporter with it. A crash restarts the
    // client only once it has run a minute, so that a crash at start cannot loop.
    m_registry.ReadModuleInfo();
    if (!InstallCrashReport(false)) {
        AppMessageBox(nullptr, tav::CrashReportError().substr(0, 256), "crInstall error");
        return false;
    }

    // Registry entries, the URL protocol and the install probe; failures are harmless.
    m_registry.RegisterAtStartup();

    // Current folder, command line, log.
    tav::SetCurrentDirectory(GetAppFolder());
    std::string command = JoinCommandLine(argc, argv);
    m_bDebugConsole = command.find("-d") != std::string::npos;
    m_log.InitLog(m_bDebugConsole);
    m_log.WriteText("TavMusicApp Check Begin");
    m_log.WriteText(command);
    if (!m_strStartNote.empty()) m_log.WriteText(m_strStartNote);
    tav::CrashReportSetFiles(CrashFiles());
    QTimer::singleShot(60000, qApp, [this] { InstallCrashReport(true); });

    // The Flash Player's settings for local content.
    CopyFlashSettings();

    // The room link.
    TakeRoomLink(&command);
    ParseRoomLink(command);

    // After a login in the dialog the frame is shown from inside it.
    if (!Authenticate()) return false;
    if (!m_frameShown) m_frameShown = ShowMainFrame();
    if (!*m_frameShown) return false;
    QApplication::setQuitOnLastWindowClosed(true);
    return true;
}

bool CTavMusicApp::ShowMainFrame() {
    StartKeepAlive();

    // The room's song download manager.
    GetRoomFactories().downloads = [] { return std::make_unique<CDownLoadFileManager>(); };
    GetRoomFactories().requestWindow = &MakeRequestWindow;

    // The main frame; the hall enters the command line's room at its first load.
    m_data.pendingRoom = m_nRoomId;
    FrameParts parts;
    parts.options = &COptionDlg::Show;
    parts.systemCheck = &CSysPro::Show;
    parts.hall = [this](CMainFrame& frame) { return MakeHallView(frame, &m_data); };
    parts.notice = &MakeNoticeView;
    m_pFrame = std::make_unique<CMainFrame>(&m_data, std::move(parts));
    if (!m_pFrame->Create()) {
        TavLog("the main frame cannot be created");
        return false;
    }
    m_pFrame->ShowFrame();
    return true;
}

bool CTavMusicApp::Authenticate() {
    RoomLinkInfo& link = m_data.roomLink;
    std::string status = "Q507音乐网";
    if (!link.AuthID.empty()) {
        m_log.AddSecret(link.AuthID);
        int32_t id = GetUserByAuthKey(KeyArgument(link.AuthID));
        if (id != -1 && id == DecimalValue(link.UserID)) {
            m_data.authKey = link.AuthID;
            ApplyRoomIdentity(false);
            return true;
        }
        status = "登录状态已过期，请重新登录。";
    }
    CloginDlg dialog;
    dialog.SetStatusText(status);
    // The dialog stays on the screen, with its status, until the frame has taken its place.
    dialog.SetLoggedInHandler([this](CloginDlg& d) {
        m_nGuestUserId = d.m_nGuestUserId;
        m_data.authKey = d.m_strAuthKey;
        m_log.AddSecret(m_data.authKey);
        ApplyRoomIdentity(true);
        m_frameShown = ShowMainFrame();
    });
    int result = dialog.exec();
    m_nGuestUserId = dialog.m_nGuestUserId;
    m_data.authKey = dialog.m_strAuthKey;
    m_log.AddSecret(m_data.authKey);
    return result != CloginDlg::kCancel;
}

void CTavMusicApp::StartKeepAlive(int intervalMs) {
    if (m_keepAlive.joinable()) return;
    m_bStopping = false;
    m_keepAliveCancel = std::make_shared<tav::HttpCancel>();
    m_keepAlive = std::thread([this, intervalMs, key = m_data.authKey] { KeepAliveThread(key, intervalMs); });
}

void CTavMusicApp::StopKeepAlive() {
    if (!m_keepAlive.joinable()) return;
    m_bStopping = true;
    m_stopKeepAlive.Set();
    // A renewal in progress ends at once instead of holding up the exit.
    m_keepAliveCancel->Cancel();
    m_keepAlive.join();
}

void CTavMusicApp::KeepAliveThread(const std::string& key, int intervalMs) {
    while (!m_stopKeepAlive.Wait(intervalMs) && !m_bStopping) {
        std::string answer = RequestAuthKey(KeyArgument(key), m_keepAliveCancel.get());
        if (m_bDebugConsole) {
            std::string line = "==========" + Masked(answer, key) + "==========\r\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
}

int CTavMusicApp::ExitInstance() {
    tav::PingShutdown();
    m_pFrame.reset();
    StopKeepAlive();
    if (m_nGuestUserId > 0) {
        // The logout may not hold up the exit for long.
        tav::HttpCancel cancel;
        tav::AutoResetEvent done;
        std::thread guard([&] {
            if (!done.Wait(3000)) cancel.Cancel();
        });
        AnonymousLogout(m_nGuestUserId, &cancel);
        done.Set();
        guard.join();
    }
    // Every page went with the frame. The profile goes last, right before the engine's own
    // teardown: the engine is never left running for the logout's wait with its profile half
    // taken down and no event loop to finish it.
    ReleaseWebProfile();
    TavLog("TavMusicApp Exit");
    return 0;
}

int CTavMusicApp::Run(int argc, char** argv) {
    InstallTerminateHandler(qApp);
    auto& room = GetRoomFactories();
    if (!room.engine) room.engine = [](IRoomListener& view) { return std::make_unique<CRoomEngine>(view); };
    // The room's warnings in the frame's own message dialog.
    if (!room.messageBox) {
        room.messageBox = [](QWidget* owner, const std::string& text) -> QDialog* {
            return CQueryDialog::Warning(owner ? owner->window() : nullptr, text);
        };
    }
    int code = 0;
    if (InitInstance(argc, argv)) code = QApplication::exec();
    int exitCode = ExitInstance();
    return code != 0 ? code : exitCode;
}
