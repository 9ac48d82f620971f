/*
 * Runs named functions on the window of a stored web page. SetDocument keeps the page, and
 * ScriptCallText turns a name and its arguments into one script. CallScript checks that a page is
 * held, then runs that script in the main world. Failures are recorded through SetError.
 */
#include "client/web/WebPage.h"

#include <QWebEnginePage>
#include <QWebEngineScript>

#include "client/web/WebEngine.h"

bool CWebPage::SetDocument(QWebEnginePage* page) {
    if (!page) {
        SetError("NULL pointer");
        return false;
    }
    m_document = page;
    return true;
}

QString CWebPage::ScriptCallText(const std::string& name, const std::vector<std::string>& args) {
    QString list;
    for (const std::string& a : args) {
        if (!list.isEmpty()) list += QLatin1Char(',');
        list += JsonString(QString::fromStdString(a));
    }
    // The name is looked up on window and applied with the array only when it is a function. An
    // undefined name or a non-function value returns undefined instead of throwing.
    return QStringLiteral("(function(n,a){var f=window[n];if(typeof f==='function')return f.apply(window,a);})(%1,[%2]);")
        .arg(JsonString(QString::fromStdString(name)), list);
}

bool CWebPage::CallScript(const std::string& name, const std::vector<std::string>& args, Result result) {
    if (!m_document) {
        SetError("Cannot GetScript");
        return false;
    }
    QString script = ScriptCallText(name, args);
    if (result) {
        // The callback is captured by value, so it can still be invoked when the engine delivers
        // the value after CallScript has returned.
        m_document->runJavaScript(script, QWebEngineScript::MainWorld, [result](const QVariant& v) { result(v); });
    } else {
        m_document->runJavaScript(script, QWebEngineScript::MainWorld);
    }
    return true;
}
