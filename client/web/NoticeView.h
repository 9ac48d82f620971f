#pragma once
// The notice strip of the main window: a local page that shows short texts from the client
// (the section just opened, the room's name) through its function receiveNotice.
#include <memory>
#include <string>

#include "client/ui/FrameParts.h"
#include "client/web/DHtmlViewSpec.h"
#include "client/web/WebPage.h"

class CMainFrame;

class CNoticeView : public CDHtmlViewSpec, public INoticeView {
public:
    explicit CNoticeView(QWidget* parent = nullptr);

    // Loads "html/current_page.html" of the installation folder.
    void OnInitialUpdate();

    QWidget* Widget() override { return this; }
    // Lost (false) while the page is not there.
    void ReceiveNotice(const std::string& text) override { m_webPage.CallScriptFunction("receiveNotice", text); }
    CWebPage& WebPage() { return m_webPage; }

private:
    CWebPage m_webPage;
};

// The frame's factory.
std::unique_ptr<INoticeView> MakeNoticeView(CMainFrame& frame);
