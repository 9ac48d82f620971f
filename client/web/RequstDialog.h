#pragma once
// The song-request window: a frameless tool window over the room view with the waiting
// page in front while the service's song page loads in the request view (or an error page
// when it fails). The song page queues and deletes songs, picks a downloaded one to sing,
// and receives the download progress. User-interface thread only.
#include <QPointer>

#include <memory>
#include <string>

#include "client/room/RoomServices.h"
#include "client/web/DHtmlViewSpec.h"
#include "client/web/VelaHtmlEx.h"
#include "client/web/WaitView.h"
#include "client/web/WebPage.h"
#include "platform/ui/AppWindow.h"

class CRequstDialog;

class CRequstDialogView : public CDHtmlViewSpec, public CVelaHtmlEx {
public:
    CRequstDialogView(CRequstDialog& dialog, QWidget* parent);

    std::vector<DHtmlEventMapEntry> GetDHtmlEventMap() override;
    void OnInitFile(const std::string& list) { m_webPage.CallScriptFunction("InitFile", list); }
    void OnUpdateProcess(const std::string& text) { m_webPage.CallScriptFunction("updateProcess", text); }
    void CallDoResult(const std::string& action, const std::string& xml) {
        m_webPage.CallScript("doResult", {action, xml});
    }
    bool OnDownFileInfoClick();
    CWebPage& WebPage() { return m_webPage; }

    void OnClientIdle() override {}
    void OnClientMax(int, int) override {}
    void OnPlaySong(const std::string& musicId, const std::string& musicName) override;
    void OnDeleteSong(const std::string& musicId) override;
    void OnClientClose() override;

protected:
    bool OnBeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) override;
    void OnPrivateLink(const std::string& link) override;
    void OnDocumentComplete(const QUrl& url) override;
    void OnNavigateError(const QUrl& url, int code) override;

private:
    void PostToWindow(uint64_t event);
    CRequstDialog& m_dialog;
    CWebPage m_webPage;
};

class CRequstDialog : public IRequestWindow {
public:
    static constexpr const char* kWindowName = "KOSongWindow";

    CRequstDialog();
    ~CRequstDialog() override;

    void SetUrls(const std::string& waitPage, const std::string& songPage) override;
    void SetPickedCallback(MusicPickedCallback callback) override { m_callback = callback; }
    bool HasWindow() const override { return m_bCreated; }
    void CreateSongWindow(QWidget* owner) override;
    void ShowSongWindow() override;
    void HideSongWindow() override;
    bool IsVisible() const override;
    void Place(const QRect& screenRect) override;
    tav::ui::MessageTarget* NotifyTarget() override;
    void SetRoomSession(IRoomEngine* session) override { m_pSession = session; }

    // WM_REQUEST_VIEW_EVENT: 0 the song page loaded, 1 it failed, 2 hide.
    void OnViewEvent(uint64_t event);
    // WM_DOWNLOAD_STATUS: the progress text, for a loaded song page only.
    void OnDownloadStatus(const std::string& text);
    void AddSong(const std::string& xml);
    bool DeleteSong(const std::string& musicId);
    void PlaySong(const std::string& musicId, const std::string& musicName);
    static std::string BuildSongXml(const std::string& musicId);

    CWaitView* WaitView() const { return m_pWaitView; }
    CRequstDialogView* RequestView() const { return m_pRequestView; }
    QWidget* Window() const;
    bool PageLoaded() const { return m_bPageLoaded; }

private:
    class SongWindow;
    void SetActiveWebView(QWidget* view);
    void RecalcLayout();

    QPointer<SongWindow> m_window;
    CWaitView* m_pWaitView = nullptr;
    CRequstDialogView* m_pRequestView = nullptr;
    QWidget* m_pActive = nullptr;
    std::string m_strWaitPage, m_strSongPage;
    bool m_bPageLoaded = false;
    bool m_bCreated = false;
    MusicPickedCallback m_callback = nullptr;
    IRoomEngine* m_pSession = nullptr;
    // The session's download manager now, null when there is none.
    IDownLoadFileManager* Downloads() const { return m_pSession ? m_pSession->Downloads().Get() : nullptr; }
};

std::unique_ptr<IRequestWindow> MakeRequestWindow();
