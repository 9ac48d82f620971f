/*
 * Runs the start-up hints dialog. The constructor lays out labels, icons and the check box from
 * dialog-unit positions. The first show loads the bitmaps and starts a worker thread that runs
 * CSystemDetect over a copy of the checks. The worker posts WM_DETECT_RESULT messages carrying an
 * item and a state, and OnAppMessage routes them on the user-interface thread to OnDetectResult,
 * which swaps the row's icon, text and colours and records the state. m_bCancel is shared with the
 * worker: StopCheck sets it and joins the thread, so closing or destroying the dialog waits for
 * the running check, and later results are ignored.
 */
#include "client/web/SysPro.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QUrl>

#include <filesystem>

#include "client/base/ClientSettings.h"
#include "client/base/VelaBaseRegistry.h"
#include "client/skin/BitmapButtonEx.h"
#include "client/skin/PictureEx.h"
#include "client/skin/Q507CtrlEx.h"
#include "common/Profile.h"
#include "platform/AudioDevice.h"
#include "platform/Process.h"
#include "platform/Video.h"
#include "platform/ui/FlashXml.h"

using namespace tav::ui;

namespace {

// Dialog units of the dialog's template to pixels.
int X(int du) { return du * 3 / 2; }
// Integer division truncates: the close button's x of 277 becomes 415 pixels and its y of 186
// becomes 302.
int Y(int du) { return du * 13 / 8; }

// The positions of the four checked rows: item, icon id, y in dialog units.
struct Row {
    int item, y;
};
// Items 2, 4, 6 and 7 are the ones CSystemDetect::Run reports, so these are the only rows ever
// made visible; the rows sit 17 dialog units apart.
constexpr Row kRows[] = {{2, 67}, {4, 84}, {6, 101}, {7, 118}};

QString Bmp(const char* name) { return QString::fromStdString(tav::InstallFolder() + "/BMP/" + name); }

// A label that opens the download page when clicked.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, QWidget* parent, std::function<void()> click)
        : QLabel(text, parent), click_(std::move(click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        // Fires only when the left button is released inside the label, so a press dragged off it
        // opens nothing; the base handler runs in either case.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) click_();
        QLabel::mouseReleaseEvent(e);
    }

private:
    std::function<void()> click_;
};

}  // namespace

bool CSystemDetect::Report(int item, int state) {
    // A set cancel flag stops the post and returns false, which lets Run stop between items; a
    // null cancel pointer never cancels.
    if (m_pCancel && m_pCancel->load()) return false;
    PostAppMessage(m_pWindow, WM_DETECT_RESULT, static_cast<uint64_t>(item), state);
    return true;
}

void CSystemDetect::Run(const Checks& checks) {
    // Each item is posted as checking before its test and as done or failed after it, and the
    // chain stops at the first refused report; an empty check function counts as failed.
    if (!Report(2, kDetectChecking)) return;
    bool camera = checks.camera && checks.camera();
    if (!Report(2, camera ? kDetectDone : kDetectFailed) || !Report(4, kDetectChecking)) return;
    bool flash = checks.flash && checks.flash();
    if (!Report(4, flash ? kDetectDone : kDetectFailed) || !Report(6, kDetectChecking)) return;
    bool sound = checks.sound && checks.sound();
    if (!Report(6, sound ? kDetectDone : kDetectFailed) || !Report(7, kDetectChecking)) return;
    // The screen passes at 1024 by 768 or larger, and either side below the limit fails it, so
    // 1280 by 720 fails.
    bool small = checks.screen.width() < 1024 || checks.screen.height() < 768;
    Report(7, small ? kDetectFailed : kDetectDone);
}

bool CSystemDetect::HasCaptureDriver() { return tav::HasVideoCaptureDevice(); }

bool CSystemDetect::CheckFlashVersion() {
    CReg reg;
    // A non-zero result from Open means the key could not be opened, which fails the check.
    if (reg.Open(tav::RegistryHive::LocalMachine, "SOFTWARE\\Macromedia\\FlashPlayer") != 0) return false;
    std::string text;
    if (!reg.ReadCurrentVersion(&text)) return false;
    // A text without a comma fails; otherwise the part before the first comma must exceed 9, as
    // "11" does in "11,2,…".
    size_t comma = text.find(',');
    int major = comma == std::string::npos ? 0 : DecimalValue(text.substr(0, comma));
    return major > 9;
}

bool CSystemDetect::CanPlayPcm() {
    // The ini file is looked up in the process's current directory, not in the installation
    // folder.
    const std::string ini = (std::filesystem::current_path() / "velaaudio.ini").string();
    tav::AudioDeviceConfig config;
    config.backend = tav::ProfileGetString("Device", "Backend", "alsa", ini);
    config.playbackDevice = tav::ProfileGetString("Device", "PlaybackDevice", "default", ini);
    return tav::CanPlayPcm(config);
}

// A function-local static, so a test's replacement holds for the whole process; OnFlashDownload
// calls through it.
std::function<void(const std::string&)>& CSysPro::OpenUrl() {
    static std::function<void(const std::string&)> open = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    return open;
}

// The numeric id becomes the object name, so widgets can be found by id; position and size are in
// dialog units, and the text is UTF-8.
QLabel* CSysPro::Static(int id, const char* text, int x, int y, int w, int h) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setObjectName(QString::number(id));
    l->setGeometry(X(x), Y(y), X(w), Y(h));
    l->setFont(Q507Font("MS Shell Dlg", 12));
    SetColours(l, Qt::black, Qt::transparent);
    return l;
}

void CSysPro::SetColours(QLabel* label, QColor text, QColor back) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, text);
    pal.setColor(QPalette::Window, back);
    label->setPalette(pal);
    // Auto-fill is on for any non-zero alpha; a transparent back turns it off, so the background
    // bitmap shows through.
    label->setAutoFillBackground(back.alpha() != 0);
}

CSysPro::CSysPro(QWidget* parent, CSystemDetect::Checks checks)
    : AppDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      m_checks(std::move(checks)),
      m_back(QStringLiteral(":/bitmaps/320.bmp")) {
    // The same 480 by 339 area that paintEvent fills with the background.
    setFixedSize(480, 339);
    m_pClose = new CBitmapButtonEx(this);
    m_pClose->setObjectName(QString::number(IDC_CLOSE));
    m_pClose->setText(QStringLiteral("关闭"));
    m_pClose->setGeometry(X(277), Y(186), X(36), Y(14));
    // The close button runs OnOK, as reject does, so both stop the check and save the setting.
    connect(m_pClose, &QPushButton::clicked, this, [this] { OnOK(); });

    QLabel* title = Static(1106, "系统提示", 7, 7, 119, 16);
    QFont big = Q507Font("MS Shell Dlg", 16);
    big.setBold(true);
    title->setFont(big);
    SetColours(Static(1107, "欢迎您来到Ravo客户端!", 7, 29, 157, 15), QColor(253, 177, 8), Qt::transparent);
    Static(1108, "为了获得更好的体验，提示您注意以下事项：", 7, 47, 164, 8);
    Static(1109, "1.拥有一个麦克风", 160, 196, 18, 8)->hide();
    Static(1110, "1.建议安装摄像头", 7, 67, 119, 8);
    Static(1111, "网速达到20K/秒", 200, 197, 8, 8)->hide();
    Static(1112, "2.FLASH版本在11.0以上", 7, 84, 84, 8);
    Static(1113, "5.建议您在启动客户端前关闭相关下载软件", 238, 196, 8, 8)->hide();
    Static(1114, "3.您的声卡驱动程序正常", 7, 101, 119, 8);
    Static(1115, "4.您的分辨率不小于1024X768", 7, 118, 119, 8);
    QLabel* note = Static(1131,
                          "此软件需要您的电脑上有麦克才能正常演唱, 同时要达到流畅的收听效果需要网速达到20K/秒,"
                          "因此建议关闭相关的下载软件",
                          19, 143, 237, 24);
    note->setWordWrap(true);
    // Sits on the second item's row (y 84), right after its text.
    auto* link = new LinkLabel(QStringLiteral(" (下载最新版)"), this, [this] { OnFlashDownload(); });
    link->setObjectName(QString::number(IDC_FLASH_LINK));
    link->setGeometry(X(90), Y(84), X(52), Y(8));
    link->setFont(Q507Font("MS Shell Dlg", 12));
    SetColours(link, QColor(12, 81, 148), Qt::transparent);

    m_pDontShow = new QCheckBox(QStringLiteral("下次启动不在显示此提示信息"), this);
    m_pDontShow->setObjectName(QString::number(IDC_DONT_SHOW));
    m_pDontShow->setGeometry(X(7), Y(184), X(142), Y(16));
    m_pDontShow->setFont(Q507Font("MS Shell Dlg", 12));
    // Unlike the transparent labels, the check box fills its own light grey background.
    m_pDontShow->setAutoFillBackground(true);
    QPalette pal = m_pDontShow->palette();
    pal.setColor(QPalette::Window, QColor(229, 229, 229));
    pal.setColor(QPalette::WindowText, Qt::black);
    m_pDontShow->setPalette(pal);

    // All seven slots get a hidden icon and state label, so any item from 1 to 7 that
    // OnDetectResult accepts has widgets; their ids run from 1116 to 1122 and from 1124 to 1130.
    for (int item = 1; item <= 7; ++item) {
        m_pIcon[item] = new CPictureEx(this);
        m_pIcon[item]->setObjectName(QString::number(1115 + item));
        m_pIcon[item]->setEnabled(false);
        m_pState[item] = Static(1123 + item, "等待检测", 0, 0, 4, 4);
        m_pIcon[item]->hide();
        m_pState[item]->hide();
    }
    // Only the rows listed in kRows are moved into place and shown.
    for (const Row& r : kRows) {
        m_pIcon[r.item]->setGeometry(X(203), Y(r.y), X(28), Y(8));
        m_pIcon[r.item]->show();
        m_pState[r.item]->setGeometry(X(235), Y(r.y), X(69), Y(8));
        m_pState[r.item]->show();
    }
    for (int item = 1; item <= 7; ++item) {
        // Greys 247, 245, ... 235 behind the state texts 1124 to 1130.
        int grey = 247 - 2 * (item - 1);
        SetColours(m_pState[item], QColor(119, 172, 22), QColor(grey, grey, grey));
    }
}

// Joins the worker while the dialog it posts to still exists.
CSysPro::~CSysPro() { StopCheck(); }

void CSysPro::OnInitDialog() {
    // Runs only once, because showEvent calls it at every show.
    if (m_bInited) return;
    m_bInited = true;
    m_pClose->LoadBitmap(Bmp("SysPClose.bmp"));
    for (const Row& r : kRows) {
        // An icon that fails to load stays undrawn.
        if (m_pIcon[r.item]->Load((tav::InstallFolder() + "/BMP/testw.bmp"))) m_pIcon[r.item]->Draw();
    }
    // A size the caller set is kept. Otherwise the current screen is read here on the
    // user-interface thread; with no screen the size stays invalid, which is below 1024 by 768 and
    // fails.
    if (m_checks.screen.isEmpty()) {
        QScreen* s = screen();
        m_checks.screen = s ? s->size() : QSize();
    }
    // The lambda copies the checks, so the worker never reads m_checks; only m_bCancel is shared,
    // through the pointer CSystemDetect keeps.
    m_thread = std::thread([this, checks = m_checks] {
        CSystemDetect detect(this, &m_bCancel);
        detect.Run(checks);
    });
}

void CSysPro::showEvent(QShowEvent* e) {
    OnInitDialog();
    AppDialog::showEvent(e);
}

void CSysPro::StopCheck() {
    // The check ends between two items; a result posted after this is dropped.
    m_bCancel = true;
    // Joins only when a thread was started; destroying a joinable std::thread would terminate the
    // program.
    if (m_thread.joinable()) m_thread.join();
}

intptr_t CSysPro::OnAppMessage(const AppMessage& m) {
    // wParam carries the item and lParam the DetectState.
    if (m.msg == WM_DETECT_RESULT) return OnDetectResult(static_cast<int>(m.wParam), static_cast<int>(m.lParam));
    return AppDialog::OnAppMessage(m);
}

intptr_t CSysPro::OnDetectResult(int item, int state) {
    std::lock_guard lock(m_lock);
    // A cancelled dialog or an item outside 1 to 7 changes nothing, but the message still counts
    // as handled.
    if (m_bCancel || item < 1 || item > 7) return 1;
    const char* icon;
    const char* text;
    // Any state other than checking or done is shown as failed.
    if (state == kDetectChecking) {
        m_state[item] = kDetectChecking;
        icon = "testing.bmp";
        text = "正在检测";
    } else if (state == kDetectDone) {
        m_state[item] = kDetectDone;
        // Item 1 has its own icon and text for success; the shown rows 2, 4, 6 and 7 use the
        // others.
        icon = item == 1 ? "testq.bmp" : "testc.bmp";
        text = item == 1 ? "检测完成" : "检测成功";
    } else {
        m_state[item] = kDetectFailed;
        icon = "testf.bmp";
        text = "检测失败";
    }
    if (m_pIcon[item]->Load(tav::InstallFolder() + "/BMP/" + icon)) m_pIcon[item]->Draw();
    m_pState[item]->setText(QString::fromUtf8(text));
    // A failed row turns its text red over the same grey the constructor set for that item.
    int grey = 247 - 2 * (item - 1);
    SetColours(m_pState[item], m_state[item] == kDetectFailed ? QColor(255, 0, 0) : QColor(119, 172, 22),
               QColor(grey, grey, grey));
    // Repaints at once instead of scheduling an update.
    repaint();
    return 1;
}

void CSysPro::OnOK() {
    StopCheck();
    // Nothing is written when the box is unticked.
    if (m_pDontShow->isChecked()) WriteAutoDetect(ClientSettingsPath(tav::InstallFolder()));
    accept();
}

void CSysPro::OnFlashDownload() { OpenUrl()(kFlashPage); }

void CSysPro::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The background pixmap is scaled into the fixed 480 by 339 area.
    p.drawPixmap(QRect(0, 0, 480, 339), m_back);
}

void CSysPro::Show(QWidget* parent) {
    // Nobody waits for the answer: the dialog opens over the frame and goes once answered.
    auto* dlg = new CSysPro(parent);
    // The caller keeps no pointer, so deleteLater on finished frees the dialog once it closes.
    connect(dlg, &QDialog::finished, dlg, &QObject::deleteLater);
    OpenWithOwner(dlg);
}
