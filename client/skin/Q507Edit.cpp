#include "client/skin/Q507Edit.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include "platform/ui/AppWindow.h"

void CQ507Edit::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (tav::ui::MessageTarget* frame = tav::ui::FindAppWindow("Ravo在线KTV")) {
            QKeyEvent enter(QEvent::KeyPress, e->key(), e->modifiers(), e->text());
            QCoreApplication::sendEvent(frame->Widget(), &enter);
        }
        CEditWithButton::keyPressEvent(e);
        e->accept();  // the frame has it already; it must not bubble up to it a second time
        return;
    }
    CEditWithButton::keyPressEvent(e);
}
