#pragma once
// What every web view shares: the client's private URL schemes, the one persistent browser
// profile, and the page script that reports element clicks and private links to the client.
#include <QString>

#include <functional>
#include <string>

class QUrl;
class QWebEngineProfile;

// Registers "tavmc", "qping" and "restart" with the browser engine and prepares the
// engine. Must run before the QApplication is created.
void RegisterWebSchemes();

// The browser engine refuses to run as root with its sandbox: as root, unless the
// environment already decides, the sandbox is turned off. Returns the line that says so,
// or empty when nothing was changed. Must run before the QApplication is created.
std::string TurnSandboxOffForRoot();

// True for the three private schemes (any case).
bool IsPrivateScheme(const QString& scheme);

// The profile of every view, kept under $XDG_DATA_HOME/tav/webengine. Created on first use.
QWebEngineProfile* WebProfile();
// Deletes the profile; every page must be gone before (at exit).
void ReleaseWebProfile();

// A JSON string literal of the text: quotes, backslashes, control characters and the line
// and paragraph separators are escaped, so the text can never end the literal.
QString JsonString(const QString& text);

// Opens an address in the desktop's browser. Tests replace it.
std::function<void(const QUrl& url)>& WebOpenExternal();
