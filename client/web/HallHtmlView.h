#pragma once
// The hall: the service's web portal in the main window. Its first request carries the
// user's key in the "q507-key" header; its pages drive the client through three private
// links: "tavmc://" enters a room, "qping://" probes network targets and reports back
// into the page, "restart://" hands over to the outside restart program and closes.
#include <memory>
#include <string>

#include "client/ui/FrameParts.h"
#include "client/ui/MainFrame.h"
#include "client/base/RoomLinkInfo.h"
#include "client/web/DHtmlViewSpec.h"
#include "client/web/WebPage.h"
#include "platform/Q507Ping.h"

namespace tav::ui {
class MessageTarget;
}

class CHallHtmlView : public CDHtmlViewSpec, public IHallView {
public:
    // mainWindow receives the room entries and the close of a restart.
    CHallHtmlView(CMainFrame::AppData* app, tav::ui::MessageTarget* mainWindow, QWidget* parent = nullptr);

    // Loads ServerURL with the key header; enters the command line's room once.
    void OnInitialUpdate();

    QWidget* Widget() override { return this; }
    RoomLinkInfo& LinkInfo() override { return m_linkInfo; }
    void CallScriptFunction(const std::string& function, const std::string& argument) override {
        m_webPage.CallScriptFunction(function, argument);
    }
    void Navigate(const std::string& url) override;

    CWebPage& WebPage() { return m_webPage; }
    // Fills the record from a room link (Function=NewWin only).
    void ParseRoomLink(const std::string& link);

    // The header value, or nothing when the key cannot go in a header (control characters,
    // more than 255 bytes).
    static bool KeyFitsHeader(const std::string& key);

protected:
    bool OnBeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) override;
    void OnPrivateLink(const std::string& link) override;

private:
    void Probe(const std::string& payload);
    void Restart();

    CMainFrame::AppData* m_pApp;
    tav::ui::MessageTarget* m_pMainWindow;
    CWebPage m_webPage;
    RoomLinkInfo m_linkInfo;
};

// The probe callback (any thread): "host:value" records joined with ";", cut at a whole
// record within 1023 bytes, posted to the main window as WM_PING_RESULT with its text.
void OnPingResult(const PingResultRecord* results, int count);
std::string PingResultText(const PingResultRecord* results, int count);

// The frame's factory: the hall of the application whose data is given.
std::unique_ptr<IHallView> MakeHallView(CMainFrame& frame, CMainFrame::AppData* app);
