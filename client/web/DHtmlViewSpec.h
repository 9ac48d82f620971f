#pragma once
// The base of every web view of the client. It keeps function keys, Escape, Ctrl+N/P/D,
// Alt+Left/Right, right presses, context menus and dropped files away from the page; it
// loads pages from the installation folder; it refuses the private schemes and any scheme
// it does not know; and it hands element clicks reported by the page to the view's event
// map and cancelled private links to the view.
#include <QObject>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <string>
#include <vector>

class CWebPage;
class QKeyEvent;
class QWebChannel;

// One row of a view's event map. Kind 0: an element matched by its id or name; 5 ends a
// map (rows after it are not read).
struct DHtmlEventMapEntry {
    int kind = 5;
    std::string event;  // "click"
    std::string name;
    std::function<bool()> handler;
};

// The object page reports arrive on (through the web channel, in a script world of its own).
class WebBridge : public QObject {
    Q_OBJECT
public:
    std::function<void(const QString& id, const QString& name, const QString& value)> onClick;
    std::function<void(const QString& link)> onLink;

public slots:
    void click(const QString& id, const QString& name, const QString& value) {
        if (onClick) onClick(id, name, value);
    }
    void link(const QString& url) {
        if (onLink) onLink(url);
    }
};

class CDHtmlViewSpec : public QWebEngineView {
public:
    explicit CDHtmlViewSpec(QWidget* parent = nullptr);
    ~CDHtmlViewSpec() override;

    // Loads a page given relative to the installation folder ("./html/wait.html").
    void NavigateLocalPage(const char* page);
    // The document held, or null between navigations.
    QWebEnginePage* GetDHtmlDocument() const { return m_bDocument ? page() : nullptr; }
    virtual std::vector<DHtmlEventMapEntry> GetDHtmlEventMap() { return {}; }

    // The value attribute of the element whose click is being handled.
    const std::string& ClickedValue() const { return m_strClickedValue; }

    // True for the keys the views keep from the page.
    static bool IsIgnoredKey(const QKeyEvent& e);

protected:
    // The engine asks before a navigation. The base refuses the private schemes and schemes
    // it does not know; a main-frame navigation it lets through drops the document.
    virtual bool OnBeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame);
    // A private link the page's navigation was cancelled for, as reported by the page.
    virtual void OnPrivateLink(const std::string& link) { (void)link; }
    // A load finished; unless the address is blank the document is held.
    virtual void OnDocumentComplete(const QUrl& url);
    // A main-frame load failed (also for an HTTP status of 400 or more).
    virtual void OnNavigateError(const QUrl& url, int code) {
        (void)url;
        (void)code;
    }
    // A view that talks to its page gives its page object here; it follows the document.
    void AttachWebPage(CWebPage* page) { m_pWebPage = page; }

    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    class Page;
    void DropDocument();
    void OnElementClick(const QString& id, const QString& name, const QString& value);
    void FilterFocusProxy();

    bool m_bDocument = false;
    std::string m_strClickedValue;
    CWebPage* m_pWebPage = nullptr;
    WebBridge* m_pBridge;
    QWebChannel* m_pChannel;
};
