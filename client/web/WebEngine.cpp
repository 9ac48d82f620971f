/*
 * Sets up the browser engine that the client's web views share. RegisterWebSchemes and
 * TurnSandboxOffForRoot run before the application object exists. WebProfile then builds one
 * persistent profile on first use: it refuses the private schemes, blocks unknown schemes, and
 * injects the web-channel library together with the bridge script into every frame. The bridge
 * reports clicks and cancelled private-scheme navigations to the channel object named tavbridge.
 * ReleaseWebProfile deletes the profile at exit, and JsonString quotes text so it can be placed in
 * scripts.
 */
#include "client/web/WebEngine.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <cstdlib>

namespace {

// One list serves registration, handler installation and IsPrivateScheme, but the bridge script's
// regular expression names the schemes separately and must be kept in step.
const char* const kPrivateSchemes[] = {"tavmc", "qping", "restart"};

// Requests of the private schemes are never served: the views take the links before
// that. Without a handler the engine would not ask the page about these navigations.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

// Runs in every frame, in a script world of its own that page scripts cannot reach. It
// reports clicks (the innermost element's id, name and value attribute) and cancels navigations to the
// private schemes, reporting the link: a clicked link as its href was written, a link
// from a script as its destination with %XX sequences decoded as UTF-8. The main frame
// hands reports to the client over the web channel; subframes post theirs to the top.
const char kBridgeScript[] = R"JS(
(function () {
  'use strict';
  if (window.__tavBridge) return;
  window.__tavBridge = true;
  var isTop = window === window.top;
  var bridge = null, queue = [];
  var marker = 'tav-bridge-report';

  function deliver(m) {
    if (m.kind === 'click') bridge.click(String(m.id), String(m.name), String(m.value));
    else if (m.kind === 'link') bridge.link(String(m.url));
  }
  function report(m) {
    if (!isTop) {
      try { window.top.postMessage({ marker: marker, report: m }, '*'); } catch (e) {}
      return;
    }
    if (bridge) deliver(m); else queue.push(m);
  }
  if (isTop) {
    window.addEventListener('message', function (e) {
      var d = e.data;
      if (!d || typeof d !== 'object' || d.marker !== marker || !d.report) return;
      var m = d.report;
      if (m.kind === 'click' || m.kind === 'link') report(m);
    }, true);
    if (typeof qt !== 'undefined' && qt.webChannelTransport) {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.tavbridge;
        var pending = queue;
        queue = [];
        pending.forEach(deliver);
      });
    }
  }

  function decodePercent(text) {
    return text.replace(/(%[0-9A-Fa-f]{2})+/g, function (run) {
      try { return decodeURIComponent(run); } catch (e) { return run; }
    });
  }

  var clicked = null;
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (t && t.nodeType === 1) {
      report({ kind: 'click', id: t.id || '', name: t.getAttribute('name') || '',
               value: t.getAttribute('value') || '' });
    }
    var a = t && t.closest ? t.closest('a[href], area[href]') : null;
    if (a) {
      clicked = { href: a.getAttribute('href'), url: a.href };
      setTimeout(function () { clicked = null; }, 0);
    }
  }, true);

  var privateLink = /^(tavmc|qping|restart):/i;
  if (window.navigation) {
    window.navigation.addEventListener('navigate', function (e) {
      var url = e.destination.url;
      if (!privateLink.test(url)) return;
      if (e.cancelable) e.preventDefault();
      var text = clicked && clicked.url === url ? clicked.href : decodePercent(url);
      clicked = null;
      report({ kind: 'link', url: text });
    });
  }
})();
)JS";

// A guarded pointer reads as null once ReleaseWebProfile deletes the profile, so a later
// WebProfile call would build a new one.
QPointer<QWebEngineProfile>& Profile() {
    static QPointer<QWebEngineProfile> profile;
    return profile;
}

}  // namespace

void RegisterWebSchemes() {
    for (const char* name : kPrivateSchemes) {
        QWebEngineUrlScheme scheme(name);
        // Path syntax: these URLs have no host or port part.
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
    // Qt WebEngine needs shared OpenGL contexts set before the application object is created,
    // which is why this call must come first.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

std::string TurnSandboxOffForRoot() {
    const char* set = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
    // Nothing changes for a non-root user or when the variable already holds any non-empty value;
    // an empty value counts as unset.
    if (geteuid() != 0 || (set && *set)) return {};
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    return "TavMusic: running as root, so the web views run without the browser sandbox "
           "(QTWEBENGINE_DISABLE_SANDBOX=1).";
}

bool IsPrivateScheme(const QString& scheme) {
    for (const char* name : kPrivateSchemes) {
        if (scheme.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QWebEngineProfile* WebProfile() {
    QPointer<QWebEngineProfile>& profile = Profile();
    // Built once; later calls return the same profile.
    if (profile) return profile;
    // A named profile keeps its data on disk, unlike an off-the-record one.
    profile = new QWebEngineProfile(QStringLiteral("TavMusic"));
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/tav/webengine";
    QDir().mkpath(base);
    profile->setPersistentStoragePath(base);
    profile->setCachePath(base + "/cache");
    for (const char* name : kPrivateSchemes)
        profile->installUrlSchemeHandler(name, new RefusingSchemeHandler(profile));
    profile->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    // Links of schemes nobody here knows never go to the desktop's handlers.
    profile->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);

    QString source;
    // The web-channel library is put first, so QWebChannel is defined in the same script world
    // before the bridge code runs.
    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (channelScript.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channelScript.readAll());
    source += QString::fromUtf8(kBridgeScript);
    QWebEngineScript script;
    script.setName(QStringLiteral("tav-bridge"));
    script.setSourceCode(source);
    // Injected at document creation, so the listeners are in place before any page script can
    // click or navigate.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(true);
    profile->scripts()->insert(script);
    return profile;
}

// After a deletion QPointer::data gives null, and deleting null does nothing, so a second call has
// no effect.
void ReleaseWebProfile() { delete Profile().data(); }

QString JsonString(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (QChar c : text) {
        ushort u = c.unicode();
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (u < 0x20 || u == 0x2028 || u == 0x2029 || u == 0x7F) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

std::function<void(const QUrl& url)>& WebOpenExternal() {
    // A function-local static, so a test's replacement stays in place for every later call.
    static std::function<void(const QUrl&)> open = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return open;
}
