/*
 * Shows a frameless, fixed-size modal dialog that plays an animated picture while it is open. A
 * caller that names its own picture also gets one leave-room message posted when the dialog first
 * appears; the default picture posts nothing. SetPicture must come before exec, which reads the
 * picture path. Run does this in order, and CQueryDialog::Ask is a separate OK/Cancel box.
 */
#include "client/WaitDialog.h"

#include <QMovie>

#include "platform/Process.h"

int CQueryDialog::Ask(QWidget* parent) {
    return tav::ui::AppMessageBox(parent, "您现在已经处于房间中，是否退出？", "TavMusic", tav::ui::MB_OKCANCEL);
}

CWaitDialog::CWaitDialog(QWidget* parent) : tav::ui::AppDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    SetAppTitle(kTitle);
    setFixedSize(474, 173);
    m_pPicture = new QLabel(this);
    m_pPicture->setGeometry(0, 0, 474, 173);
    m_pPicture->setAlignment(Qt::AlignCenter);
}

CWaitDialog::~CWaitDialog() = default;

int CWaitDialog::exec() {
    // The leave message is wanted only when a picture was set beforehand; an empty path switches
    // it off and falls back to the installed wait animation.
    m_bLeave = true;
    if (m_strPicture.empty()) {
        m_bLeave = false;
        m_strPicture = tav::InstallFolder() + "/BMP/wait.gif";
    }
    // A missing picture leaves the dialog blank; it still closes normally.
    m_pMovie = new QMovie(QString::fromStdString(m_strPicture), QByteArray(), this);
    if (m_pMovie->isValid()) {
        m_pPicture->setMovie(m_pMovie);
        m_pMovie->start();
    }
    return tav::ui::AppDialog::exec();
}

void CWaitDialog::showEvent(QShowEvent* e) {
    tav::ui::AppDialog::showEvent(e);
    // m_bPosted keeps repeated show events from posting the message more than once.
    if (m_bLeave && !m_bPosted) {
        m_bPosted = true;
        tav::ui::PostAppMessageToTitle("Ravo在线KTV", tav::ui::WM_LEAVE_ROOM);
    }
}

void CWaitDialog::Run(QWidget* parent, const std::string& picture) {
    CWaitDialog dlg(parent);
    dlg.SetPicture(picture);
    dlg.exec();
}
