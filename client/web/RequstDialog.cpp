/*
 * Runs the song request window: a frameless tool window that holds a local wait page and the song
 * page, with the dialog switching between the two. Views do not switch anything themselves. They
 * post a WM_REQUEST_VIEW_EVENT code to the window, which hands it to OnViewEvent: 0 shows the song
 * page, 1 shows the error page and 2 hides the window. Download status and song results reach the
 * page only while m_bPageLoaded is set, that is from a completed song page until the next error.
 */
#include "client/web/RequstDialog.h"

#include <QResizeEvent>

#include "client/base/VelaTavBaseLog.h"

using namespace tav::ui;

// The window itself: it hands its messages to the dialog and keeps the views its size.
class CRequstDialog::SongWindow : public AppWindow {
public:
    SongWindow(CRequstDialog& dialog, QWidget* owner)
        : AppWindow(owner, Qt::Tool | Qt::FramelessWindowHint), dialog_(dialog) {}

    intptr_t OnAppMessage(const AppMessage& m) override {
        switch (m.msg) {
            // Returning 1 marks the message as handled; any other message goes to the base window.
            case WM_REQUEST_VIEW_EVENT: dialog_.OnViewEvent(m.wParam); return 1;
            case WM_DOWNLOAD_STATUS: dialog_.OnDownloadStatus(m.text); return 1;
            default: return AppWindow::OnAppMessage(m);
        }
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        AppWindow::resizeEvent(e);
        dialog_.RecalcLayout();
    }

private:
    CRequstDialog& dialog_;
};

CRequstDialogView::CRequstDialogView(CRequstDialog& dialog, QWidget* parent)
    : CDHtmlViewSpec(parent), m_dialog(dialog) {
    setObjectName("RequestView");
    AttachWebPage(&m_webPage);
}

std::vector<DHtmlEventMapEntry> CRequstDialogView::GetDHtmlEventMap() {
    // Rows match elements by id or name; the trailing {} has kind 5 and ends the map.
    return {{0, "click", "SYSTEM_TAVCLIENT_CLOSE", [this] {
                 OnClientClose();
                 return true;
             }},
            {0, "click", "TAV_DOWNFILEINFO", [this] { return OnDownFileInfoClick(); }},
            {}};
}

bool CRequstDialogView::OnDownFileInfoClick() {
    // The clicked element's value is the song's XML, given as it is to AddSong.
    std::string text = ClickedValue();
    m_dialog.AddSong(text);
    TavLog("[OnSystemDownFile=%s]\r\n", text.c_str());
    return true;
}

void CRequstDialogView::OnPlaySong(const std::string& musicId, const std::string& musicName) {
    m_dialog.PlaySong(musicId, musicName);
}

void CRequstDialogView::OnDeleteSong(const std::string& musicId) { m_dialog.DeleteSong(musicId); }

void CRequstDialogView::OnClientClose() { PostToWindow(2); }

void CRequstDialogView::PostToWindow(uint64_t event) {
    // Nothing is posted when there is no window or it is not a message target; the event is then
    // lost.
    if (auto* target = dynamic_cast<MessageTarget*>(m_dialog.Window())) PostAppMessage(target, WM_REQUEST_VIEW_EVENT, event);
}

bool CRequstDialogView::OnBeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) {
    std::string text = url.toString().toStdString();
    TavLog("OnBeforeNavigate2 URL[%s]FRAME[%s]", text.c_str(), isMainFrame ? "main" : "sub");
    // Any address that contains "javascript" anywhere returns true at once, without the base's
    // scheme checks.
    if (text.find("javascript") != std::string::npos) return true;
    return CDHtmlViewSpec::OnBeforeNavigate(url, type, isMainFrame);
}

void CRequstDialogView::OnPrivateLink(const std::string& link) {
    TavLog("OnBeforeNavigate2 URL[%s]FRAME[%s]", link.c_str(), "main");
    ParseClientUrl(link);
}

void CRequstDialogView::OnDocumentComplete(const QUrl& url) {
    TavLog("OnDocumentComplete [%s]\r\n", url.toString().toStdString().c_str());
    // The base runs first so the document is held before the page object gets it; posting 0 then
    // swaps the views from the event loop, not inside the engine's callback.
    CDHtmlViewSpec::OnDocumentComplete(url);
    m_webPage.SetDocument(page());
    PostToWindow(0);
}

void CRequstDialogView::OnNavigateError(const QUrl& url, int code) {
    // Our own refused navigations end as aborts; they are no errors of the page.
    if (code == -3) return;
    // Posting 1 makes the dialog show the error page and stop sending results to this page.
    PostToWindow(1);
    TavLog("OnNavigateError [%s] dwError=[%d]\r\n", url.toString().toStdString().c_str(), code);
}

CRequstDialog::CRequstDialog() = default;

CRequstDialog::~CRequstDialog() { delete m_window.data(); }

void CRequstDialog::SetUrls(const std::string& waitPage, const std::string& songPage) {
    m_strWaitPage = waitPage;
    m_strSongPage = songPage;
}

void CRequstDialog::CreateSongWindow(QWidget* owner) {
    if (m_bCreated) return;
    m_window = new SongWindow(*this, owner);
    m_window->SetAppTitle(kWindowName);
    m_pWaitView = new CWaitView(m_window);
    m_pRequestView = new CRequstDialogView(*this, m_window);
    // The song page loads hidden while the wait page shows; its completion posts 0, which swaps
    // them.
    m_pRequestView->load(QUrl(QString::fromStdString(m_strSongPage)));
    m_pRequestView->hide();
    m_pWaitView->NavigateLocalPage(m_strWaitPage.c_str());
    // Cleared so that SetActiveWebView has no earlier view to hide.
    m_pActive = nullptr;
    SetActiveWebView(m_pWaitView);
    m_bCreated = true;
}

void CRequstDialog::ShowSongWindow() {
    if (!m_window) return;
    // Still on the wait view means the song page never completed or has failed, so both pages load
    // again before the window shows.
    if (m_pActive == m_pWaitView && m_pRequestView) {
        m_pRequestView->load(QUrl(QString::fromStdString(m_strSongPage)));
        m_pRequestView->hide();
        m_pWaitView->NavigateLocalPage(m_strWaitPage.c_str());
        SetActiveWebView(m_pWaitView);
    }
    ShowWithOwner(m_window);
}

void CRequstDialog::HideSongWindow() {
    if (m_window) HideWithOwner(m_window);
}

bool CRequstDialog::IsVisible() const { return m_window && (m_window->isVisible() || ShowPending(m_window)); }

void CRequstDialog::Place(const QRect& screenRect) {
    if (!m_window) return;
    m_window->setGeometry(screenRect);
    ShowWithOwner(m_window);
}

MessageTarget* CRequstDialog::NotifyTarget() { return m_window.data(); }

void CRequstDialog::SetActiveWebView(QWidget* view) {
    QWidget* old = m_pActive;
    m_pActive = view;
    // Sized before the swap, so the new view appears already at the window's size.
    RecalcLayout();
    if (old && old != view) old->hide();
    view->show();
}

void CRequstDialog::RecalcLayout() {
    if (!m_window) return;
    QRect r = m_window->rect();
    if (m_pActive) m_pActive->setGeometry(r);
    // The song page is sized even while hidden, so it is ready when it is switched in.
    if (m_pRequestView) m_pRequestView->setGeometry(r);
}

void CRequstDialog::OnViewEvent(uint64_t event) {
    switch (event) {
        case 0:
            if (!m_pRequestView) break;
            SetActiveWebView(m_pRequestView);
            m_bPageLoaded = true;
            {
                IDownLoadFileManager* downloads = Downloads();
                // Without a download manager the page gets an empty music list.
                m_pRequestView->OnInitFile(downloads ? downloads->GetLocalMusicList() : std::string());
            }
            break;
        case 1:
            SetActiveWebView(m_pWaitView);
            m_pWaitView->NavigateLocalPage("./html/Error.html");
            m_bPageLoaded = false;
            break;
        case 2:
            HideSongWindow();
            break;
        default:
            break;
    }
}

void CRequstDialog::OnDownloadStatus(const std::string& text) {
    if (m_pRequestView && m_bPageLoaded) m_pRequestView->OnUpdateProcess(text);
}

void CRequstDialog::AddSong(const std::string& xml) {
    IDownLoadFileManager* downloads = Downloads();
    if (!downloads) return;
    // The page hears of the song only when the download manager accepts it.
    if (downloads->DownloadMusicFile(xml) && m_pRequestView && m_bPageLoaded) m_pRequestView->CallDoResult("addsong", xml);
}

bool CRequstDialog::DeleteSong(const std::string& musicId) {
    std::string xml = BuildSongXml(musicId);
    IDownLoadFileManager* downloads = Downloads();
    // False when there is no manager or the delete fails; once the delete succeeds, true is
    // returned whether or not the page was told.
    if (!downloads || !downloads->DeleteMusicFile(xml)) return false;
    if (m_pRequestView && m_bPageLoaded) m_pRequestView->CallDoResult("deletesong", xml);
    return true;
}

void CRequstDialog::PlaySong(const std::string& musicId, const std::string& musicName) {
    IDownLoadFileManager* downloads = Downloads();
    // Only a song already downloaded is played, and the window hides before the pick is handed on.
    if (!downloads || !downloads->IsDownloaded(musicId)) return;
    HideSongWindow();
    // The pick reaches the room from the event loop, after the page's call has returned: the
    // movie's answer may wait (its warning), and the room may end and take this window meanwhile.
    if (m_callback && m_window) {
        // The callback and the names are captured by copy and the window is the context object, so
        // a window destroyed first drops the queued call.
        QMetaObject::invokeMethod(
            m_window.data(), [callback = m_callback, musicId, musicName] { callback(musicId, musicName); },
            Qt::QueuedConnection);
    }
}

std::string CRequstDialog::BuildSongXml(const std::string& musicId) {
    std::string id;
    for (char c : musicId) {
        switch (c) {
            case '&': id += "&amp;"; break;
            case '<': id += "&lt;"; break;
            case '>': id += "&gt;"; break;
            case '"': id += "&quot;"; break;
            case '\'': id += "&apos;"; break;
            // The five XML special characters are escaped: an id of a&b becomes a&amp;b.
            default: id += c;
        }
    }
    return "<musiclist><music><musicid>" + id +
           "</musicid><musicname></musicname><isgrade></isgrade><status></status><url></url></music></musiclist>";
}

// The window itself is made later, by CreateSongWindow.
std::unique_ptr<IRequestWindow> MakeRequestWindow() { return std::make_unique<CRequstDialog>(); }

QWidget* CRequstDialog::Window() const { return m_window.data(); }
