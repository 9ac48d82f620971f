#pragma once
// The waiting page of the song-request window. A click on its "SYSTEM_TAVCLIENT_CLOSE"
// element asks the window to hide (WM_REQUEST_VIEW_EVENT 2).
#include "client/web/DHtmlViewSpec.h"

class CWaitView : public CDHtmlViewSpec {
public:
    explicit CWaitView(QWidget* parent = nullptr);

    // Loads "./html/wait.html" of the installation folder.
    void OnInitialUpdate() { NavigateLocalPage("./html/wait.html"); }
    std::vector<DHtmlEventMapEntry> GetDHtmlEventMap() override;
    bool OnClientCloseClick();
};
