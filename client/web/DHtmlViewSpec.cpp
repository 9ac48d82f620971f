#include "client/web/DHtmlViewSpec.h"

#include <QChildEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>

#include "client/web/WebEngine.h"
#include "client/web/WebPage.h"
#include "platform/Process.h"
#include "platform/ui/AppWindow.h"

class CDHtmlViewSpec::Page : public QWebEnginePage {
public:
    explicit Page(CDHtmlViewSpec* view) : QWebEnginePage(WebProfile(), view), view_(view) {}

    // The view goes. A page's script message waits inside the engine's call, which answers the
    // page once the wait returns: the message goes with the view (answered as a closed box
    // answers: alert returns, confirm false, prompt null), and a page with a message still
    // waiting stays until it has been answered, and goes then.
    void ViewGone() {
        view_ = nullptr;
        if (messages_ == 0) return;
        orphan_ = true;
        setWebChannel(nullptr);
        setParent(nullptr);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        return view_ && view_->OnBeforeNavigate(url, type, isMainFrame);
    }

    // A page's script messages are the client's own boxes, and like every window of the
    // client they open over the view's window once it is on the screen.
    void javaScriptAlert(const QUrl& origin, const QString& text) override {
        Message message(*this);
        if (view_) tav::ui::AppMessageBox(view_, text.toStdString(), Caption(origin));
    }
    bool javaScriptConfirm(const QUrl& origin, const QString& text) override {
        Message message(*this);
        return view_ && tav::ui::AppMessageBox(view_, text.toStdString(), Caption(origin), tav::ui::MB_OKCANCEL) ==
                            tav::ui::IDOK;
    }
    bool javaScriptPrompt(const QUrl& origin, const QString& text, const QString& value, QString* result) override {
        Message message(*this);
        if (!view_) return false;
        QPointer<QInputDialog> dialog = new QInputDialog(view_);
        dialog->setWindowTitle(QString::fromStdString(Caption(origin)));
        dialog->setLabelText(text);
        if (auto* label = dialog->findChild<QLabel*>()) label->setTextFormat(Qt::PlainText);  // never markup
        dialog->setTextValue(value);
        dialog->setOkButtonText(QStringLiteral("确定"));
        dialog->setCancelButtonText(QStringLiteral("取消"));
        const bool accepted = tav::ui::ExecWithOwner(dialog) == QDialog::Accepted && dialog;
        if (accepted) *result = dialog->textValue();
        delete dialog.data();
        return accepted;
    }

private:
    // A script message under way.
    class Message {
    public:
        explicit Message(Page& page) : page_(page) { ++page_.messages_; }
        ~Message() {
            if (--page_.messages_ == 0 && page_.orphan_) page_.deleteLater();
        }
        Message(const Message&) = delete;
        Message& operator=(const Message&) = delete;

    private:
        Page& page_;
    };

    static std::string Caption(const QUrl& origin) {
        return origin.host().isEmpty() ? std::string("提示") : origin.host().toStdString();
    }

    CDHtmlViewSpec* view_;
    int messages_ = 0;
    bool orphan_ = false;  // its view is gone
};

CDHtmlViewSpec::CDHtmlViewSpec(QWidget* parent)
    : QWebEngineView(parent), m_pBridge(new WebBridge), m_pChannel(new QWebChannel(this)) {
    m_pBridge->setParent(this);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    auto* page = new Page(this);
    setPage(page);

    m_pBridge->onClick = [this](const QString& id, const QString& name, const QString& value) {
        OnElementClick(id, name, value);
    };
    m_pBridge->onLink = [this](const QString& link) { OnPrivateLink(link.toStdString()); };
    m_pChannel->registerObject(QStringLiteral("tavbridge"), m_pBridge);
    page->setWebChannel(m_pChannel, QWebEngineScript::ApplicationWorld);

    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) OnDocumentComplete(info.url());
        if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) OnNavigateError(info.url(), info.errorCode());
    });
    connect(page, &QWebEnginePage::loadStarted, this, [this] { FilterFocusProxy(); });
    // New windows: only web addresses, and those in the desktop's browser.
    connect(page, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest& request) {
        QUrl url = request.requestedUrl();
        QString scheme = url.scheme().toLower();
        if (url.isValid() && (scheme == "http" || scheme == "https")) WebOpenExternal()(url);
    });
    FilterFocusProxy();
}

// The page is a child of the view and goes with it, unless a script message of it still waits.
CDHtmlViewSpec::~CDHtmlViewSpec() {
    m_pWebPage = nullptr;
    if (auto* own = dynamic_cast<Page*>(page())) own->ViewGone();
}

void CDHtmlViewSpec::NavigateLocalPage(const char* page) {
    if (!page) return;
    load(QUrl::fromLocalFile(QString::fromStdString(tav::InstallFolder() + "/" + page)));
}

bool CDHtmlViewSpec::OnBeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType, bool isMainFrame) {
    static const char* const known[] = {"http", "https", "file", "about", "data", "blob"};
    QString scheme = url.scheme().toLower();
    bool allowed = false;
    for (const char* k : known) allowed = allowed || scheme == QLatin1String(k);
    if (!url.isValid() || !allowed || IsPrivateScheme(scheme)) return false;
    if (isMainFrame) {
        // A jump inside the same document keeps it.
        QUrl current = page()->url();
        bool sameDocument = url.hasFragment() && url.adjusted(QUrl::RemoveFragment) == current.adjusted(QUrl::RemoveFragment);
        if (!sameDocument) DropDocument();
    }
    return true;
}

void CDHtmlViewSpec::OnDocumentComplete(const QUrl& url) {
    if (url.isEmpty() || url.toString() == QLatin1String("about:blank")) return;
    m_bDocument = true;
    if (m_pWebPage) m_pWebPage->SetDocument(page());
}

void CDHtmlViewSpec::DropDocument() {
    m_bDocument = false;
    if (m_pWebPage) m_pWebPage->ReleaseDocument();
}

void CDHtmlViewSpec::OnElementClick(const QString& id, const QString& name, const QString& value) {
    std::string i = id.toStdString(), n = name.toStdString();
    m_strClickedValue = value.toStdString();
    for (const DHtmlEventMapEntry& entry : GetDHtmlEventMap()) {
        if (entry.kind == 5) break;
        if (entry.kind != 0 || entry.event != "click" || entry.name.empty() || !entry.handler) continue;
        if (entry.name == i || entry.name == n) entry.handler();
    }
}

bool CDHtmlViewSpec::IsIgnoredKey(const QKeyEvent& e) {
    int key = e.key();
    if ((key >= Qt::Key_F1 && key <= Qt::Key_F12) || key == Qt::Key_Help || key == Qt::Key_Escape) return true;
    Qt::KeyboardModifiers mods = e.modifiers();
    if ((mods & Qt::ControlModifier) && (key == Qt::Key_N || key == Qt::Key_P || key == Qt::Key_D)) return true;
    if ((mods & Qt::AltModifier) && (key == Qt::Key_Left || key == Qt::Key_Right)) return true;
    return false;
}

bool CDHtmlViewSpec::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (IsIgnoredKey(*static_cast<QKeyEvent*>(event))) return true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Keeps the browser's context menu away; the release still reaches the page.
            if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) return true;
            break;
        case QEvent::ContextMenu:
            return true;
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            event->ignore();
            return true;
        default:
            break;
    }
    return QWebEngineView::eventFilter(watched, event);
}

void CDHtmlViewSpec::childEvent(QChildEvent* event) {
    QWebEngineView::childEvent(event);
    // The engine's widget (the focus proxy) is replaced when its renderer starts again.
    if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
}

void CDHtmlViewSpec::FilterFocusProxy() {
    if (QWidget* proxy = focusProxy()) proxy->installEventFilter(this);
}
