/*
 * Builds the options dialog: a frameless dialog that, on its first show, creates one page button
 * and the settings page below it. The settings page fills its two check boxes from the password
 * store and the skin file when it is created. It writes them back only when the pages are
 * destroyed with saving, which accept does; reject, the close button and the destructor do not.
 * COptionControl deletes the pages and buttons itself. Show leaves the dialog on the heap and
 * deletes it once it finishes.
 */
#include "client/web/OptionDlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QPainter>

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

#include "client/base/PasswordStroage.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/skin/BitmapButtonEx.h"
#include "client/skin/Q507CtrlEx.h"
#include "common/AtomicFile.h"
#include "common/TextConv.h"
#include "platform/Process.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

COneOption::COneOption(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(255, 255, 255));
    setPalette(pal);
}

CSetting::CSetting(QWidget* parent, std::string folder) : COneOption(parent), m_strFolder(std::move(folder)) {
    m_pTitle = new QLabel(QStringLiteral("系统设置"), this);
    m_pTitle->setObjectName(QString::number(IDC_TITLE));
    m_pTitle->setGeometry(12, 10, 200, 18);
    QFont font = Q507Font("宋体", 12);
    font.setWeight(QFont::Black);
    m_pTitle->setFont(font);
    m_pAutoLogin = new QCheckBox(QStringLiteral("自动登录"), this);
    m_pAutoLogin->setObjectName(QString::number(IDC_AUTO_LOGIN));
    m_pAutoLogin->setGeometry(24, 45, 200, 20);
    m_pMaximise = new QCheckBox(QStringLiteral("默认打开即全屏"), this);
    m_pMaximise->setObjectName(QString::number(IDC_MAXIMISE));
    m_pMaximise->setGeometry(24, 75, 200, 20);
    m_pMaximise->setEnabled(false);  // shows the stored value only
}

std::string CSetting::SkinPath() const { return m_strFolder + "/Skin/Default/Skin.xml"; }

void CSetting::LoadSettings() {
    // Only the exact texts "1" and "true" tick the boxes; an empty value leaves them clear.
    m_pAutoLogin->setChecked(AutoLoginFlag() == "1");
    m_pMaximise->setChecked(SkinMaximise() == "true");
}

void CSetting::SaveSettings() {
    AutoLoginFlag(m_pAutoLogin->isChecked() ? "1" : "0");
    SkinMaximise(m_pMaximise->isChecked() ? "true" : "false");
}

std::string CSetting::AutoLoginFlag() const {
    CPasswordStroage store(m_strFolder);
    std::u16string text;
    if (store.ReadRawText(&text) == CPasswordStroage::RawText::Missing) TavLog("读取PI文件失败！！！");
    size_t cr = text.find(u'\r');
    // The flag is the text before the first '\r'; a store text with no '\r' gives an empty flag.
    return cr == std::u16string::npos ? std::string() : tav::Utf16ToUtf8(text.substr(0, cr));
}

bool CSetting::AutoLoginFlag(const std::string& flag) const {
    CPasswordStroage store(m_strFolder);
    std::u16string text;
    // A store that exists but cannot be read stays as it is: rewriting it with the flag
    // alone would lose every remembered user.
    if (store.ReadRawText(&text) == CPasswordStroage::RawText::Undecodable) return false;
    std::u16string items;
    // Keeps everything from just after the first '\r' through the last one: "1\rA\rB\r" gives
    // "A\rB\r", so writing "0" stores "0\rA\rB\r"; with a single '\r' nothing is kept after the
    // flag.
    size_t first = text.find(u'\r'), last = text.rfind(u'\r');
    if (first != std::u16string::npos) items = text.substr(first + 1, last - first);
    return store.WriteRawText(tav::Utf8ToUtf16(flag) + u"\r" + items);
}

std::string CSetting::SkinMaximise() const {
    pugi::xml_document doc;
    if (!doc.load_file(SkinPath().c_str())) return std::string();
    return doc.child("skin").child("window").attribute("max").as_string();
}

bool CSetting::SkinMaximise(const std::string& value) const {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_file(SkinPath().c_str());
    pugi::xml_node window = doc.child("skin").child("window");
    // A skin that cannot be read is never replaced by an empty document.
    if (!parsed || !window) {
        TavLog("Skin.xml cannot be read: %s", parsed.description());
        return false;
    }
    (window.attribute("max") ? window.attribute("max") : window.append_attribute("max")) = value.c_str();
    std::ostringstream text;
    // Saved as UTF-16 little-endian with a byte order mark and tab indentation; true only when the
    // whole-file write returns 0.
    doc.save(text, "\t", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf16_le);
    return tav::WriteFileAtomically(SkinPath(), text.str()) == 0;
}

COptionControl::~COptionControl() { DestroyPages(false); }

void COptionControl::CreatePageButtons(QWidget* parent, std::string folder, int left, int top, int right,
                                       int bottom) {
    // With the 500 by 300 dialog, left is 30 and top is 20, so the origin is 80 and CreatePage
    // puts the page at (141, 34).
    m_nOriginX = left + 50;
    m_nTop = top;
    m_nRight = right;
    m_nBottom = bottom;
    m_pParent = parent;
    m_strFolder = std::move(folder);
    auto* b = new CBitmapButtonEx(parent);
    b->setText(QStringLiteral("设置"));
    b->setObjectName(QString::number(kSettingPage));
    m_buttons.push_back(b);
    b->LoadBitmap(Q(m_strFolder + "/BMP/setingbtn.bmp"));
    b->setGeometry(25, 50, 115, 30);
    b->show();
    // The lambda uses this, so the control must outlive the button; DestroyPages deletes the
    // buttons before the control itself goes.
    QObject::connect(b, &QPushButton::clicked, b, [this] { SelectPage(kSettingPage); });
    SelectPage(kSettingPage);
}

void COptionControl::SelectPage(int id) {
    // Only the settings page exists; any other id is ignored. All pages are hidden, then the
    // chosen one is shown or, on first use, created.
    if (id != kSettingPage) return;
    for (auto& [pageId, page] : m_pages) page->hide();
    if (COneOption* page = Page(kSettingPage)) {
        page->show();
    } else {
        CreatePage();
    }
}

void COptionControl::CreatePage() {
    auto* page = new CSetting(m_pParent, m_strFolder);
    page->setGeometry(m_nOriginX + 61, m_nTop + 14, 250, 150);
    page->show();
    page->LoadSettings();
    m_pages[kSettingPage] = page;
}

COneOption* COptionControl::Page(int id) const {
    auto it = m_pages.find(id);
    return it == m_pages.end() ? nullptr : it->second;
}

void COptionControl::DestroyPages(bool save) {
    for (auto& [id, page] : m_pages) {
        // Each page saves before it is deleted; the destructor passes false, so a dialog destroyed
        // without accept writes nothing.
        if (save) page->SaveSettings();
        delete page;
    }
    m_pages.clear();
    // Buttons go too, so after accept or reject the control holds nothing and its destructor has
    // nothing left to delete.
    for (CBitmapButtonEx* b : m_buttons) delete b;
    m_buttons.clear();
}

COptionDlg::COptionDlg(QWidget* parent)
    : tav::ui::AppDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_back(QStringLiteral(":/bitmaps/318.bmp")) {
    setFixedSize(500, 300);
    auto button = [this](int id, const char* text) {
        auto* b = new CBitmapButtonEx(this);
        b->setObjectName(QString::number(id));
        b->setText(QString::fromUtf8(text));
        return b;
    };
    m_pOk = button(tav::ui::IDOK, "确定");
    m_pCancel = button(tav::ui::IDCANCEL, "取消");
    m_pClose = button(IDC_CLOSE, "");
    connect(m_pOk, &QPushButton::clicked, this, [this] { accept(); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_pClose, &QPushButton::clicked, this, [this] { reject(); });
}

COptionDlg::~COptionDlg() = default;

void COptionDlg::OnInitDialog() {
    // Repeated shows, for example after the owner returns, must not create a second set of buttons
    // and pages.
    if (m_bInited) return;
    m_bInited = true;
    const std::string folder = tav::InstallFolder();
    const QRect r = rect();
    // QRect's right() and bottom() are one less than the edges, hence the +1: 499+1-30 gives 470
    // and 299+1-50 gives 250.
    m_control.CreatePageButtons(this, folder, r.left() + 30, r.top() + 20, r.right() + 1 - 30, r.bottom() + 1 - 50);
    m_pOk->LoadBitmap(Q(folder + "/BMP/optionOK.bmp"));
    m_pCancel->LoadBitmap(Q(folder + "/BMP/optionCancel.bmp"));
    m_pClose->LoadBitmap(Q(folder + "/BMP/setclosebtn.bmp"));
    m_pOk->setGeometry(309, 254, 57, 27);
    m_pCancel->setGeometry(389, 254, 57, 27);
    m_pClose->setGeometry(448, 9, 18, 17);
}

void COptionDlg::showEvent(QShowEvent* e) {
    // Built before the base handles the show, so the controls exist when the dialog first appears.
    OnInitDialog();
    tav::ui::AppDialog::showEvent(e);
}

void COptionDlg::accept() {
    m_control.DestroyPages(true);
    tav::ui::AppDialog::accept();
}

void COptionDlg::reject() {
    m_control.DestroyPages(false);
    tav::ui::AppDialog::reject();
}

void COptionDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(QRect(0, 0, 500, 300), m_back);
}

void COptionDlg::Show(QWidget* parent) {
    // Nobody waits for the answer: the dialog opens over the frame and goes once answered.
    auto* dlg = new COptionDlg(parent);
    connect(dlg, &QDialog::finished, dlg, &QObject::deleteLater);
    tav::ui::OpenWithOwner(dlg);
}
