/*
 * Runs the login dialog in a fixed order: exec or Open first calls OnInitDialog, which reads the
 * settings, starts the update check on its own thread, loads the stored users and starts a 500 ms
 * timer. The update thread and the agent's callbacks only post messages, and OnAppMessage handles
 * them on the dialog's thread. Login stays blocked until m_bUpdateDone is set; a download keeps it
 * blocked and ends in the hand-over to the updater. Account and guest logins run one exchange at a
 * time through RunWorker, and each posts its answer back. A successful login saves the store, runs
 * the logged-in handler and ends with kOk.
 */
#include "client/ui/loginDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "client/base/ClientSettings.h"
#include "client/service/LoginService.h"
#include "client/base/PasswordStroage.h"
#include "client/base/VelaBaseRegistry.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/skin/BitmapButtonEx.h"
#include "client/skin/ProgressStatic.h"
#include "platform/CrashReport.h"
#include "platform/Http.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/ui/FlashXml.h"

using namespace tav::ui;

namespace {

// Private messages of the dialog's own workers.
constexpr uint32_t kMsgUpdateChecked = WM_USER + 0x140;  // wParam count, lParam result
constexpr uint32_t kMsgLoginAnswer = WM_USER + 0x141;    // text: the service's answer
constexpr uint32_t kMsgGuestAnswer = WM_USER + 0x142;    // lParam user id, text: the key

// AutoUpdate 0 skips the check; lParam of kMsgUpdateChecked then says so.
constexpr int64_t kCheckSkipped = 1;

// The service's own pages when the settings name none.
constexpr const char kDefaultRegisterPage[] = "http://ktv.example.com/register.html";
constexpr const char kDefaultForgetPage[] = "http://ktv.example.com/forget.html";

// The service has always been given at most 127 bytes of a user name or password,
// and 255 of a key: a longer value goes as the empty text.
std::string Limited(const std::string& text, size_t buffer) { return text.size() + 1 > buffer ? std::string() : text; }

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Runs on the agent's thread, which has no pointer to the dialog, so the dialog is found by its
// title. The result goes through uint32_t so a negative value survives: -1 becomes 0xFFFFFFFF in
// wParam, and OnAppMessage casts it back to -1.
int32_t OnUpdateFinished(int32_t result) {
    // The failure box is shown by the dialog itself, on its own thread.
    PostAppMessageToTitle(CloginDlg::kTitle, WM_UPDATE_FINISHED, static_cast<uint64_t>(static_cast<uint32_t>(result)));
    return 0;
}

int32_t OnUpdateProgress(int32_t percent) {
    // A negative percent is sent as 0; OnUpdateProgressMessage caps values above 100.
    PostAppMessageToTitle(CloginDlg::kTitle, WM_UPDATE_PROGRESS, static_cast<uint64_t>(percent < 0 ? 0 : percent));
    return 0;
}

// Only builds the widgets. The update check, the stored users and the timer all wait for exec or
// Open.
CloginDlg::CloginDlg(QWidget* parent) : AppDialog(parent), m_agent(tav::InstallFolder()) {
    MakeFrameless(this);
    setFixedSize(351, 263);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(245, 245, 245));
    QString back = Q(tav::InstallFolder() + "/BMP/dlgback.bmp");
    QPixmap pattern(back);
    // When the bitmap loads, it is used as the background brush in place of the gray fill.
    if (!pattern.isNull()) pal.setBrush(QPalette::Window, QBrush(pattern));
    setPalette(pal);

    auto button = [this](int id, const char* text, const char* image, QRect r) {
        auto* b = new CBitmapButtonEx(this);
        // Each widget's object name holds its control id, as declared in the header's enum.
        b->setObjectName(QString::number(id));
        b->setText(QString::fromUtf8(text));
        b->setGeometry(r);
        // A missing bitmap leaves the button without an image.
        b->LoadBitmap(Q(tav::InstallFolder() + "/BMP/" + image));
        return b;
    };
    auto* min = button(IDC_MIN, "—", "minbtn.bmp", {272, 0, 27, 17});
    auto* close = button(IDC_CLOSE, "✕", "closebtn.bmp", {299, 0, 43, 17});
    m_pLogin = button(IDC_LOGIN, "登录", "loginbtn.bmp", {249, 185, 68, 20});
    m_pGuest = button(IDC_GUEST, "游客登录", "guestbtn.bmp", {70, 69, 113, 19});
    auto* reg = button(IDC_REGISTER, "注册", "registerbtn.bmp", {260, 105, 56, 18});
    auto* forget = button(IDC_FORGET, "忘记密码", "passwordbtn.bmp", {260, 135, 57, 19});
    // Enter logs in like the button.
    m_pLogin->setDefault(true);

    auto label = [this](int id, const char* text, QRect r) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setObjectName(QString::number(id));
        l->setGeometry(r);
        return l;
    };
    label(1014, "用户邮箱：", {20, 105, 70, 20});
    label(1015, "密        码：", {20, 135, 70, 20});
    m_pUser = new QComboBox(this);
    m_pUser->setObjectName(QString::number(IDC_USER));
    m_pUser->setEditable(true);
    m_pUser->setInsertPolicy(QComboBox::NoInsert);
    m_pUser->setGeometry(95, 104, 160, 22);
    m_pPassword = new QLineEdit(this);
    m_pPassword->setObjectName(QString::number(IDC_PASSWORD));
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pPassword->setGeometry(95, 134, 160, 22);
    m_pRemember = new QCheckBox(QStringLiteral("记住密码"), this);
    m_pRemember->setObjectName(QString::number(IDC_REMEMBER));
    m_pRemember->setGeometry(95, 160, 80, 20);
    m_pAutoLogin = new QCheckBox(QStringLiteral("自动登录"), this);
    m_pAutoLogin->setObjectName(QString::number(IDC_AUTO_LOGIN));
    m_pAutoLogin->setGeometry(180, 160, 80, 20);
    m_pProgress = new CProgressStatic(this);
    m_pProgress->setObjectName(QString::number(IDC_PROGRESS));
    m_pProgress->setGeometry(6, 235, 338, 15);
    m_pProgress->SetBitmaps(QPixmap(Q(tav::InstallFolder() + "/BMP/progress1.bmp")),
                            QPixmap(Q(tav::InstallFolder() + "/BMP/progress2.bmp")));
    m_pProgress->hide();
    // The version label covers the same rectangle as the progress bar. OnUpdateChecked hides the
    // label when a download starts and shows the bar in its place.
    m_pVersion = label(IDC_VERSION, "正在检测新版本...", {6, 235, 200, 15});
    m_pStatus = label(IDC_STATUS, "正在登录...", {6, 212, 338, 18});
    for (QLabel* l : {m_pVersion, m_pStatus}) {
        l->setAutoFillBackground(true);
        QPalette p = l->palette();
        p.setColor(QPalette::Window, QColor(185, 186, 185));
        l->setPalette(p);
    }
    // The status line gets red text on the same gray as the version label.
    QPalette red = m_pStatus->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    m_pStatus->setPalette(red);

    connect(min, &QPushButton::clicked, this, [this] { showMinimized(); });
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_pLogin, &QPushButton::clicked, this, [this] { OnLogin(); });
    connect(m_pGuest, &QPushButton::clicked, this, [this] { OnGuestLogin(); });
    connect(reg, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl(Q(m_strRegisterPage))); });
    connect(forget, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl(Q(m_strForgetPage))); });
    connect(m_pUser, &QComboBox::activated, this, [this](int index) { OnUserSelected(index); });
    connect(m_pUser, &QComboBox::editTextChanged, this, [this] { OnUserEdited(); });
    // Ticking automatic login also ticks remember password. Unticking it leaves remember password
    // as it is.
    connect(m_pAutoLogin, &QCheckBox::clicked, this, [this](bool on) {
        if (on) m_pRemember->setChecked(true);
    });

    // The timer is started only at the end of OnInitDialog.
    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(500);
    connect(m_pTimer, &QTimer::timeout, this, [this] { OnTimer3001(); });
}

// The timer is stopped first so it cannot start a login. The running exchange is then cancelled
// and joined, and the agent is stopped before the update thread is joined.
CloginDlg::~CloginDlg() {
    m_pTimer->stop();
    // Nothing of ours runs on after the dialog: cancel the exchanges and wait.
    if (m_workerCancel) m_workerCancel->Cancel();
    JoinWorker();
    m_agent.Stop();
    if (m_updateThread.joinable()) m_updateThread.join();
}

// Exec and Open both run OnInitDialog. Each dialog may be started only once: assigning a new
// thread to m_updateThread while the old one is still joinable ends the program.
int CloginDlg::exec() {
    OnInitDialog();
    return AppDialog::exec();
}

void CloginDlg::Open() {
    OnInitDialog();
    open();
}

void CloginDlg::OnInitDialog() {
    std::string folder = tav::InstallFolder();
    m_strSettings = ClientSettingsPath(folder);
    // A missing or empty setting falls back to the service's default page.
    m_strRegisterPage = ReadClientSetting("RegisterUrl", m_strSettings);
    if (m_strRegisterPage.empty()) m_strRegisterPage = kDefaultRegisterPage;
    m_strForgetPage = ReadClientSetting("ForgetUrl", m_strSettings);
    if (m_strForgetPage.empty()) m_strForgetPage = kDefaultForgetPage;
    CVelaBaseRegistry registry;
    registry.ReadModuleInfo();
    m_strVersion = registry.FileVersionText();

    // Visible to the updater in its own process.
    SetAppTitle(kTitle, true);
    // Centres the dialog on the available area of its screen.
    if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    m_pUser->setFocus();

    // The update thread reads only m_strSettings, which is set above, before the store is loaded.
    m_updateThread = std::thread([this] { UpdateThread(); });

    m_pStore = std::make_unique<CPasswordStroage>(folder);
    m_pStore->Load();
    // Shows whatever was given to SetStatusText; an empty text clears the label's initial text.
    SetStatus(m_strStatus);
    // Signals are blocked while the list is filled. Setting the edit text afterwards refills the
    // password, and the explicit OnUserEdited call covers a last user whose text does not change,
    // for example an empty one.
    m_pUser->blockSignals(true);
    for (const auto& [user, password] : m_pStore->Users()) m_pUser->addItem(Q(user));
    m_pUser->setCurrentIndex(-1);
    m_pUser->blockSignals(false);
    m_pUser->setEditText(Q(m_pStore->lastUser));
    OnUserEdited();
    // setChecked does not emit clicked, so remember password is not forced on here.
    if (m_pStore->autoLogin) m_pAutoLogin->setChecked(true);
    m_pTimer->start();
}

void CloginDlg::UpdateThread() {
    tav::CrashReportThreadScope crashReport;
    std::string autoUpdate = ReadClientSetting("AutoUpdate", m_strSettings);
    // The check is skipped only when AutoUpdate is present and reads as zero; a missing setting
    // still runs it.
    if (!autoUpdate.empty() && DecimalValue(autoUpdate) == 0) {
        PostAppMessage(this, kMsgUpdateChecked, 0, kCheckSkipped);
        return;
    }
    m_agent.setConfig(ReadClientSetting("UpdateURL", m_strSettings), &OnUpdateFinished, &OnUpdateProgress);
    int32_t count = 0, bytes = 0;
    float megabytes = 0;
    int32_t result = m_agent.checkUpdateFile(&count, &bytes, &megabytes);
    TavLog("[Update]check result %d, %d files, %d bytes", result, count, bytes);
    // The file count goes in wParam and the check result in lParam.
    PostAppMessage(this, kMsgUpdateChecked, static_cast<uint64_t>(count), result);
}

void CloginDlg::OnUpdateChecked(int32_t count, int32_t result) {
    // A download needs a non-negative result, at least one file and a successful startdownload. In
    // that case m_bUpdateDone stays false, so neither the timer nor OnLogin lets a login through.
    // If startdownload fails, the code falls through to the normal path.
    if (result >= 0 && count > 0 && m_agent.startdownload()) {
        // Neither login nor automatic login until the updater has taken over.
        m_pLogin->setEnabled(false);
        m_pVersion->hide();
        m_pProgress->SetPos(0);
        m_pProgress->show();
        return;
    }
    m_pVersion->setText(Q(m_strVersion));
    m_bUpdateDone = true;
    // A failed check still allows login, but with a warning in the status line.
    if (result < 0) SetStatus("更新发生错误，建议退出重新更新");
}

intptr_t CloginDlg::OnAppMessage(const AppMessage& m) {
    switch (m.msg) {
        case WM_UPDATE_FINISHED: return OnUpdateFinishedMessage(static_cast<int32_t>(m.wParam));
        case WM_UPDATE_PROGRESS: return OnUpdateProgressMessage(m.wParam);
        case kMsgUpdateChecked:
            // A skipped check is recognised by lParam 1 and wParam 0. A real check that returns 1
            // with no files also lands here, and it has the same effect that OnUpdateChecked(0, 1)
            // would have.
            if (m.lParam == kCheckSkipped && m.wParam == 0) {
                m_pVersion->setText(Q(m_strVersion));
                m_bUpdateDone = true;
            } else {
                OnUpdateChecked(static_cast<int32_t>(m.wParam), static_cast<int32_t>(m.lParam));
            }
            return 1;
        case kMsgLoginAnswer:
            // Posting the answer is the worker's last step, so this join is short. It also clears
            // m_bWorking before the answer is handled.
            JoinWorker();
            OnLoginAnswer(m.text);
            return 1;
        case kMsgGuestAnswer:
            JoinWorker();
            OnGuestAnswer(static_cast<int32_t>(m.lParam), m.text);
            return 1;
        default: return AppDialog::OnAppMessage(m);
    }
}

// Passes the client's program name to the updater and does not wait for it.
bool StartUpdater() {
    std::string folder = tav::InstallFolder();
    return tav::SpawnDetached(folder + "/" + tav::LocalFileName("TavUpdate.exe"), {tav::LocalFileName("TavMusic.exe")},
                              folder);
}

intptr_t CloginDlg::OnUpdateFinishedMessage(int32_t result) {
    // The message box below is modal, and further finished messages can arrive while it is open.
    // Only the first one is acted on.
    if (m_bHandedOver) return 0;
    m_bHandedOver = true;
    // Only result 1 counts as success. Either way the updater is started, unless the program is
    // ending, and the dialog ends with kCancel.
    if (result != 1) AppMessageBox(this, "抱歉，更新失败，稍后请重试。", "提示");
    // The program was ended while the box waited: nothing is handed over (the updater would
    // start the client again).
    if (ProgramEnding()) {
        done(kCancel);
        return 1;
    }
    if (!StartUpdater()) TavLog("[Update]cannot start %s", tav::LocalFileName("TavUpdate.exe").c_str());
    done(kCancel);
    return 1;
}

intptr_t CloginDlg::OnUpdateProgressMessage(uint64_t percent) {
    m_pProgress->SetPos(static_cast<int>(std::min<uint64_t>(percent, 100)));
    m_pProgress->update();
    return 1;
}

// Polled every 500 ms until the update check is done, then the timer stops for good. With
// automatic login stored, the login starts after a further second; OnLogin then checks again for a
// running exchange.
void CloginDlg::OnTimer3001() {
    if (!m_bUpdateDone) return;
    m_pTimer->stop();
    if (m_pStore && m_pStore->autoLogin) {
        SetStatus("正在登录");
        QTimer::singleShot(1000, this, [this] { OnLogin(); });
    }
}

// Only one exchange runs at a time, because the previous worker is joined first. Each run gets a
// new cancel token. The thread holds its own shared_ptr to the token, so the token outlives the
// replacement of m_workerCancel.
void CloginDlg::RunWorker(std::function<void(tav::HttpCancel*)> work) {
    JoinWorker();
    m_bWorking = true;
    m_workerCancel = std::make_shared<tav::HttpCancel>();
    m_worker = std::thread([work = std::move(work), cancel = m_workerCancel] {
        tav::CrashReportThreadScope crashReport;
        work(cancel.get());
    });
}

void CloginDlg::JoinWorker() {
    if (m_worker.joinable()) m_worker.join();
    m_bWorking = false;
}

void CloginDlg::OnLogin() {
    // Unlike guest login, a click during the update check is dropped without a status message.
    if (!m_bUpdateDone || m_bWorking) return;
    SetStatus("正在登录");
    std::string user = m_pUser->currentText().toStdString();
    std::string password = m_pPassword->text().toStdString();
    // What is stored after a success is what was sent, whatever is typed meanwhile.
    m_strLoginUser = user;
    m_strLoginPassword = password;
    // Limited with 128 passes at most 127 bytes. A 127-byte name goes as it is (127 + 1 is not
    // above 128), while a 128-byte name goes as the empty text.
    RunWorker([this, user = Limited(user, 128), password = Limited(password, 128)](tav::HttpCancel* cancel) {
        // The worker uses this, so the destructor cancels it and joins it before the dialog goes.
        PostAppMessage(this, kMsgLoginAnswer, 0, 0, RemoteLogin(user, password, cancel));
    });
}

void CloginDlg::OnLoginAnswer(const std::string& result) {
    struct Refusal {
        const char* answer;
        const char* status;
        bool clearUser;
    };
    // Only these exact answers are refusals. An unknown user also clears the user field; the other
    // refusals move the focus to the password field.
    static const Refusal refusals[] = {
        {"ERROR_NOUSER", "用户名不存在", true},
        {"ERROR_PASSWORD", "密码错误", false},
        {"ERROR_LOCK", "用户被锁定", false},
        {"ERROR_INTERNAL", "系统内部错误", false},
    };
    for (const auto& r : refusals) {
        if (result != r.answer) continue;
        SetStatus(r.status);
        m_pPassword->clear();
        if (r.clearUser) {
            m_pUser->setEditText(QString());
            m_pUser->setFocus();
        } else {
            m_pPassword->setFocus();
        }
        return;
    }
    // Any other non-empty answer is taken as the authentication key.
    if (result.empty()) {
        // No answer, or none that can be read: not logged in.
        SetStatus("登录失败，请检查网络后重试");
        m_pPassword->setFocus();
        return;
    }
    // The password is stored only when remember password is ticked. Otherwise the user is stored
    // with an empty password, which OnUserEdited does not fill in.
    m_pStore->SetAt(m_strLoginUser, m_pRemember->isChecked() ? m_strLoginPassword : std::string());
    m_pStore->lastUser = m_strLoginUser;
    m_pStore->autoLogin = m_pAutoLogin->isChecked();
    m_pStore->Save();
    m_strAuthKey = result;
    EndWithLogin();
}

void CloginDlg::EndWithLogin() {
    // The handler runs while the dialog is still shown; done follows it.
    if (m_onLoggedIn) m_onLoggedIn(*this);
    done(kOk);
}

void CloginDlg::OnGuestLogin() {
    if (!m_bUpdateDone) {
        SetStatus("正在检查更新新版本，请稍后登录");
        return;
    }
    if (m_bWorking) return;
    RunWorker([this](tav::HttpCancel* cancel) {
        std::string key = AnonymousLogin(cancel);
        // A key of 256 bytes or more is sent as the empty text.
        int32_t id = GetUserByAuthKey(Limited(key, 256), cancel);
        PostAppMessage(this, kMsgGuestAnswer, 0, id, key);
    });
}

void CloginDlg::OnGuestAnswer(int32_t userId, const std::string& key) {
    // The key and the id are kept even when the guest login fails.
    m_strAuthKey = key;
    m_nGuestUserId = userId;
    // -1 and -2 are the service's two failure ids; any other id ends the dialog as logged in.
    if (userId == -1) {
        SetStatus("游客登录失败");
    } else if (userId == -2) {
        SetStatus("游客名额已满，请稍后再试");
    } else {
        EndWithLogin();
    }
}

void CloginDlg::OnUserSelected(int index) {
    m_pPassword->clear();
    // Takes the user from the chosen item and fills in the stored password, even an empty one.
    // Unlike OnUserEdited, it leaves remember password as it is.
    std::string user = m_pUser->itemText(index).toStdString();
    m_pUser->setEditText(Q(user));
    std::string password;
    if (!user.empty() && m_pStore && m_pStore->Lookup(user, &password)) m_pPassword->setText(Q(password));
}

void CloginDlg::OnUserEdited() {
    m_pPassword->clear();
    std::string password;
    // Runs on each edit of the user text, so a stored password appears only while the name matches
    // exactly. Only a non-empty stored password ticks remember password.
    if (m_pStore && m_pStore->Lookup(m_pUser->currentText().toStdString(), &password) && !password.empty()) {
        m_pRemember->setChecked(true);
        m_pPassword->setText(Q(password));
    }
}

void CloginDlg::SetStatus(const std::string& text) { m_pStatus->setText(Q(text)); }

std::string CloginDlg::StatusLine() const { return m_pStatus->text().toStdString(); }

void CloginDlg::mousePressEvent(QMouseEvent* e) {
    // The top of the dialog is its caption.
    if (e->button() == Qt::LeftButton && e->position().y() < 60) {
        QWindow* handle = windowHandle();
        if (handle && handle->startSystemMove()) return;
        m_bDragging = true;
        m_dragOffset = e->globalPosition().toPoint() - frameGeometry().topLeft();
        return;
    }
    AppDialog::mousePressEvent(e);
}

void CloginDlg::mouseMoveEvent(QMouseEvent* e) {
    // A hand drag moves the dialog only while the left button stays down.
    if (m_bDragging && (e->buttons() & Qt::LeftButton)) {
        move(e->globalPosition().toPoint() - m_dragOffset);
        return;
    }
    AppDialog::mouseMoveEvent(e);
}

void CloginDlg::mouseReleaseEvent(QMouseEvent* e) {
    // Any release ends a hand drag.
    m_bDragging = false;
    AppDialog::mouseReleaseEvent(e);
}
