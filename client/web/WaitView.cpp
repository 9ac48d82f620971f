/*
 * Maps the waiting page's close element to a handler that posts a hide request to the nearest
 * enclosing window that takes app messages.
 */
#include "client/web/WaitView.h"

#include "platform/ui/AppWindow.h"

using namespace tav::ui;

CWaitView::CWaitView(QWidget* parent) : CDHtmlViewSpec(parent) { setObjectName("WaitView"); }

std::vector<DHtmlEventMapEntry> CWaitView::GetDHtmlEventMap() {
    return {{0, "click", "SYSTEM_TAVCLIENT_CLOSE", [this] { return OnClientCloseClick(); }}, {}};
}

bool CWaitView::OnClientCloseClick() {
    // The window that holds the view.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        // Only the first MessageTarget ancestor is posted to; with none, nothing is sent, but the
        // click still counts as handled.
        if (auto* target = dynamic_cast<MessageTarget*>(w)) {
            PostAppMessage(target, WM_REQUEST_VIEW_EVENT, 2, 0);
            break;
        }
    }
    return true;
}
