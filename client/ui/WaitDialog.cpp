#include "client/ui/WaitDialog.h"

#include <QLabel>
#include <QPainter>

#include "client/skin/BitmapButtonEx.h"
#include "client/skin/PictureEx.h"
#include "client/skin/Q507CtrlEx.h"
#include "platform/Process.h"

QString FittedMessageLine(const QString& line, const QFontMetrics& metrics, int width) {
    const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= width; };
    if (fits(line)) return line;
    const qsizetype cut = line.lastIndexOf(QLatin1Char('/'));
    if (cut < 0) return metrics.elidedText(line, Qt::ElideMiddle, width);
    const QString ellipsis(QChar(0x2026));
    const QString name = line.mid(cut);  // "/", the file name and what follows it
    // As many whole folders from the front as fit.
    for (qsizetype at = cut - 1; at >= 0; --at) {
        if (line[at] != QLatin1Char('/')) continue;
        QString shortened = line.left(at + 1) + ellipsis + name;
        if (fits(shortened)) return shortened;
    }
    // No whole folder fits: the line's first character (its opening quote) stays.
    QString front = line.left(line[0].isHighSurrogate() ? 2 : 1) + ellipsis;
    if (metrics.horizontalAdvance(line.left(cut)) <= metrics.horizontalAdvance(front)) front = line.left(cut);
    if (fits(front + name)) return front + name;
    // The file name alone is too wide.
    front += QLatin1Char('/');
    const int room = width - metrics.horizontalAdvance(front);
    if (room > 0) {
        QString shortened = front + metrics.elidedText(name.mid(1), Qt::ElideMiddle, room);
        if (fits(shortened)) return shortened;
    }
    return metrics.elidedText(line, Qt::ElideMiddle, width);
}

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
    m_pText->setTextFormat(Qt::PlainText);
    QString shown = QString::fromStdString(text);
    if (!cancel) {
        // A message may take three lines (CR LF or LF between them), on the middle of the grey
        // between the band at the top and the rule. A line too wide for the label is fitted to
        // it, so that it pushes nothing out of view.
        m_pText->setGeometry(20, 30, 434, 72);
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QStringList lines = shown.split(QLatin1Char('\n'));
        for (QString& line : lines) line = FittedMessageLine(line, m_pText->fontMetrics(), m_pText->width());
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

CQueryDialog* CQueryDialog::Question(QWidget* parent) {
    auto* dlg = new CQueryDialog(parent);
    connect(dlg, &QDialog::finished, dlg, &QObject::deleteLater);
    return dlg;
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
    return true;
}

void CQueryDialog::Tell(QWidget* parent, const std::string& text) {
    auto* dlg = new CQueryDialog(parent, text, false);
    if (!dlg->TellOnce(parent)) {
        delete dlg;
        return;
    }
    connect(dlg, &QDialog::finished, dlg, &QObject::deleteLater);
    tav::ui::OpenWithOwner(dlg);
}

CQueryDialog* CQueryDialog::Warning(QWidget* parent, const std::string& text) {
    auto* dlg = new CQueryDialog(parent, text, false);
    if (dlg->TellOnce(parent)) return dlg;
    delete dlg;
    return nullptr;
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

CWaitDialog* CWaitDialog::Make(QWidget* parent, const std::string& picture) {
    auto* dlg = new CWaitDialog(parent);
    dlg->SetPicture(picture);
    connect(dlg, &QDialog::finished, dlg, &QObject::deleteLater);
    return dlg;
}

intptr_t CWaitDialog::OnAppMessage(const tav::ui::AppMessage& m) {
    // Also one that waits to be shown ends, and says so (finished).
    if (m.msg == tav::ui::WM_CLOSE) {
        reject();
        return 0;
    }
    return tav::ui::AppDialog::OnAppMessage(m);
}

bool CWaitDialog::eventFilter(QObject* watched, QEvent* e) {
    if (isVisible() && (e->type() == QEvent::Move || e->type() == QEvent::Resize)) tav::ui::CentreOnOwner(this);
    return tav::ui::AppDialog::eventFilter(watched, e);
}

void CWaitDialog::showEvent(QShowEvent* e) {
    if (!m_bLoaded) {
        m_bLoaded = true;
        m_bLeave = true;
        if (m_strPicture.empty()) {
            m_bLeave = false;
            m_strPicture = tav::InstallFolder() + "/BMP/wait.gif";
        }
        // A missing picture leaves the dialog blank; it still closes normally.
        m_pPicture->Load(m_strPicture);
    }
    m_pPicture->Draw();
    tav::ui::AppDialog::showEvent(e);
    if (m_bLeave && !m_bPosted) {
        m_bPosted = true;
        tav::ui::PostAppMessageToTitle("Ravo在线KTV", tav::ui::WM_LEAVE_ROOM);
    }
}

void CWaitDialog::hideEvent(QHideEvent* e) {
    m_pPicture->Stop();
    tav::ui::AppDialog::hideEvent(e);
}
