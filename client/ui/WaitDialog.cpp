#include "client/ui/WaitDialog.h"

#include <QLabel>
#include <QPainter>

#include "client/skin/BitmapButtonEx.h"
#include "client/skin/PictureEx.h"
#include "client/skin/Q507CtrlEx.h"
#include "platform/Process.h"

namespace {

// On the middle of the parent's window as it stands now.
void CentreOnParent(QWidget* dialog) {
    if (QWidget* parent = dialog->parentWidget()) {
        dialog->move(parent->window()->frameGeometry().center() - dialog->rect().center());
    }
}

}  // namespace

CQueryDialog::CQueryDialog(QWidget* parent, const std::string& text, bool cancel)
    : tav::ui::AppDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      m_strText(text),
      m_back(QStringLiteral(":/bitmaps/314.bmp")) {
    setFixedSize(474, 173);
    const QString bmp = QString::fromStdString(tav::InstallFolder() + "/BMP/");
    auto button = [this, &bmp](int id, const char* text, const char* file, QRect r) {
        auto* b = new CBitmapButtonEx(this);
        b->setObjectName(QString::number(id));
        b->setText(QString::fromUtf8(text));
        b->LoadBitmap(bmp + file);
        b->setGeometry(r);
        return b;
    };
    m_pOk = button(tav::ui::IDOK, "确定", "queryOK.bmp", {274, 114, 68, 22});
    m_pCancel = button(tav::ui::IDCANCEL, "取消", "queryCancel.bmp", {363, 114, 68, 22});
    connect(m_pOk, &QPushButton::clicked, this, [this] { done(tav::ui::IDOK); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { reject(); });

    if (!cancel) {
        // Alone, "确定" takes the place at the right.
        m_pCancel->hide();
        m_pOk->setGeometry(m_pCancel->geometry());
        m_pOk->setDefault(true);
    }

    m_pText = new QLabel(this);
    m_pText->setObjectName(QStringLiteral("1004"));
    m_pText->setGeometry(20, 58, 434, 24);
    m_pText->setAlignment(Qt::AlignCenter);
    m_pText->setFont(Q507Font("宋体", 14));
    QString shown = QString::fromStdString(text);
    if (!cancel) {
        // A message may take two lines: above the rule, on the same middle. A line too wide for
        // the label (a long path in it) is shortened in its middle, so that it pushes nothing
        // out of view.
        m_pText->setGeometry(20, 40, 434, 60);
        QStringList lines = shown.split(QLatin1Char('\n'));
        for (QString& line : lines) line = m_pText->fontMetrics().elidedText(line, Qt::ElideMiddle, m_pText->width());
        shown = lines.join(QLatin1Char('\n'));
    }
    m_pText->setText(shown);
    m_pText->setAutoFillBackground(true);
    QPalette pal = m_pText->palette();
    pal.setColor(QPalette::Window, QColor(245, 245, 245));
    pal.setColor(QPalette::WindowText, Qt::black);
    m_pText->setPalette(pal);
}

void CQueryDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(QRect(0, 0, 474, 173), m_back);
}

int CQueryDialog::Ask(QWidget* parent) {
    CQueryDialog dlg(parent);
    CentreOnParent(&dlg);
    return tav::ui::ExecWithOwner(&dlg);
}

bool CQueryDialog::TellOnce(QWidget* parent) {
    if (parent) {
        // Every dialog of the window: the class has no meta-object of its own to look for.
        for (QDialog* dialog : parent->window()->findChildren<QDialog*>()) {
            auto* other = dynamic_cast<CQueryDialog*>(dialog);
            if (other && other->m_bTelling && other->m_strText == m_strText) return false;
        }
    }
    m_bTelling = true;
    connect(this, &QDialog::finished, this, [this] { m_bTelling = false; });
    CentreOnParent(this);
    return true;
}

void CQueryDialog::Tell(QWidget* parent, const std::string& text) {
    auto* dlg = new CQueryDialog(parent, text, false);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    if (!dlg->TellOnce(parent)) {
        delete dlg;
        return;
    }
    tav::ui::OpenWithOwner(dlg);
}

void CQueryDialog::Warn(QWidget* parent, const std::string& text) {
    CQueryDialog dlg(parent, text, false);
    if (dlg.TellOnce(parent)) tav::ui::ExecWithOwner(&dlg);
}

CWaitDialog::CWaitDialog(QWidget* parent) : tav::ui::AppDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    SetAppTitle(kTitle);
    setFixedSize(474, 173);
    m_pPicture = new CPictureEx(this);
    m_pPicture->setObjectName(QStringLiteral("1003"));
    m_pPicture->setGeometry(0, 0, 474, 173);
    m_pPicture->show();
    // The parent's place is final only once the window manager has placed it, which may
    // come after this dialog shows (a room entered as the frame first appears).
    if (parent) parent->window()->installEventFilter(this);
}

CWaitDialog::~CWaitDialog() = default;

int CWaitDialog::exec() {
    m_bLeave = true;
    if (m_strPicture.empty()) {
        m_bLeave = false;
        m_strPicture = tav::InstallFolder() + "/BMP/wait.gif";
    }
    // A missing picture leaves the dialog blank; it still closes normally.
    if (m_pPicture->Load(m_strPicture)) m_pPicture->Draw();
    int result = tav::ui::AppDialog::exec();
    m_pPicture->Stop();
    return result;
}

bool CWaitDialog::eventFilter(QObject* watched, QEvent* e) {
    if (isVisible() && (e->type() == QEvent::Move || e->type() == QEvent::Resize)) CentreOnParent(this);
    return tav::ui::AppDialog::eventFilter(watched, e);
}

void CWaitDialog::showEvent(QShowEvent* e) {
    CentreOnParent(this);
    tav::ui::AppDialog::showEvent(e);
    if (m_bLeave && !m_bPosted) {
        m_bPosted = true;
        tav::ui::PostAppMessageToTitle("Ravo在线KTV", tav::ui::WM_LEAVE_ROOM);
    }
}

void CWaitDialog::Run(QWidget* parent, const std::string& picture) {
    CWaitDialog dlg(parent);
    dlg.SetPicture(picture);
    tav::ui::ExecWithOwner(&dlg);
}
