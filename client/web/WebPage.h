#pragma once
// The page a view talks to: it holds the view's current document and calls the page's
// script functions by name with text arguments.
#include <QPointer>
#include <QVariant>

#include <functional>
#include <string>
#include <vector>

class QWebEnginePage;

class CWebPage {
public:
    using Result = std::function<void(const QVariant& value)>;

    virtual ~CWebPage() = default;

    // Holds the page's current document; null sets the error "NULL pointer" and fails.
    bool SetDocument(QWebEnginePage* page);
    // The document is gone (a navigation started).
    void ReleaseDocument() { m_document.clear(); }
    bool HasDocument() const { return !m_document.isNull(); }

    void SetError(const std::string& text) { m_strError = "JSCall Error:\n" + text; }
    const std::string& Error() const { return m_strError; }

    // Calls window[name](args...) in the page when it is a function; nothing happens when
    // the page does not define it. Calls reach the page in the order made. False (with
    // "Cannot GetScript") when no document is held. The result, if wanted, arrives later.
    bool CallScript(const std::string& name, const std::vector<std::string>& args, Result result = {});
    bool CallScriptFunction(const std::string& name, const std::string& arg, Result result = {}) {
        return CallScript(name, {arg}, std::move(result));
    }

    // The script text of such a call: the name and the arguments travel as JSON literals.
    static QString ScriptCallText(const std::string& name, const std::vector<std::string>& args);

private:
    QPointer<QWebEnginePage> m_document;
    std::string m_strError;
};
