/*
 * Shows the notice strip's local page from the installation folder; the factory parents the view
 * to the frame and starts the load before returning it.
 */
#include "client/web/NoticeView.h"

#include "client/ui/MainFrame.h"
#include "platform/Process.h"

CNoticeView::CNoticeView(QWidget* parent) : CDHtmlViewSpec(parent) {
    setObjectName("NoticeView");
    AttachWebPage(&m_webPage);
}

void CNoticeView::OnInitialUpdate() {
    load(QUrl::fromLocalFile(QString::fromStdString(tav::InstallFolder() + "/html/current_page.html")));
}

std::unique_ptr<INoticeView> MakeNoticeView(CMainFrame& frame) {
    auto notice = std::make_unique<CNoticeView>(&frame);
    notice->OnInitialUpdate();
    return notice;
}
