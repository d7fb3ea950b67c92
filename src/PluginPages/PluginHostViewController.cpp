/*
 * Shows one plug-in's page in a web view and swaps that page when the plug-in's installed copy
 * changes. The first show event builds the web view with its bridge and loads the plug-in's entry
 * file, or a recovery page when that file is missing. After that, notifications drive it: the
 * manager's will-change takes the page down and its did-change builds a new one from the manifest
 * then installed. Each page has its own shared live flag, cleared at take-down, which silences
 * whatever the old page still sends. A backend port is held until the page has finished loading.
 */
#include "PluginHostViewController.h"

#include "Bridge/PluginBridge.h"
#include "Kit/PageLook.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/FolderSchemeHandler.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHost.h"
#include "Plugins/PluginManager.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// A resource that cannot be opened gives an empty script, so the page still loads, only without
// it.
QString pageScript(const QString& name)
{
    QFile file(QStringLiteral(":/pagescripts/") + name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString escapeHtml(const QString& text)
{
    return text.toHtmlEscaped();
}

// recoveryPage fills in %LEAD% and %DETAIL%. The button posts to the "pluginRecover" handler that
// setupWebView registers; the handler goes by the message's name and does not read the posted
// word.
const char* const recoveryTemplate = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>
:root { color-scheme: light dark; }
body { font: 14px system-ui, sans-serif; margin: 32px; background: #f5f5f7; color: #1d1d1f; }
.card { background: #ffffff; border-radius: 10px; padding: 16px 20px; margin: 16px 0; }
button { background: #0a84ff; color: #ffffff; border: none; border-radius: 6px; padding: 8px 16px; font: inherit; }
.small { color: #8e8e93; font-size: 12px; word-break: break-all; }
@media (prefers-color-scheme: dark) {
  body { background: #1c1c1e; color: #f5f5f7; }
  .card { background: #2c2c2e; }
}
</style></head>
<body>
<h1>This plugin did not load</h1>
<p>%LEAD%</p>
<div class="card">
<p><b>Most likely it is mid-update.</b></p>
<p>A bundled plugin is reinstalled when its version changes. Between the old copy being removed and the new one landing, this is what the tab shows.</p>
<ol>
<li>Switch to another tab and back. That reloads it.</li>
<li>Still here? Press <b>Reinstall</b> below.</li>
<li>Still here? Quit and reopen the app - a failed install is reported in the log with the reason.</li>
</ol>
</div>
<button onclick="window.webkit.messageHandlers.pluginRecover.postMessage('reinstall')">Reinstall this plugin</button>
<p class="small">%DETAIL%</p>
</body></html>
)HTML";

} // namespace

// Makes only an empty layout, which setupWebView later adds the web view to; nothing is loaded
// until the widget is first shown.
PluginHostViewController::PluginHostViewController(const QString& pluginId, const PluginManifest& manifest,
                                                   QWidget* parent)
    : QWidget(parent), m_pluginId(pluginId), m_manifest(manifest)
{
    PageLook::setWhiteBackground(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(800, 500);
}

PluginHostViewController::~PluginHostViewController()
{
    for (NotificationCenter::Token token : m_observers)
        NotificationCenter::shared().removeObserver(token);
}

void PluginHostViewController::showEvent(QShowEvent* event)
{
    // The first showing loads the page, as a tab's view loads when it is
    // first shown.
    if (!m_loaded) {
        // Never set back, so the observers in viewDidLoad are registered once however often the
        // tab is shown. bringPageBack reads it too, to leave a tab that was never shown without a
        // page.
        m_loaded = true;
        viewDidLoad();
    }
    QWidget::showEvent(event);
}

void PluginHostViewController::viewDidLoad()
{
    LOG(QStringLiteral("[PluginHostViewController] viewDidLoad() called for plugin: ") + m_pluginId);
    setupWebView();
    loadPlugin();

    // The observers hold a guarded pointer instead of the bare this, and test it before they touch
    // the widget.
    QPointer<PluginHostViewController> self(this);
    NotificationCenter& center = NotificationCenter::shared();
    m_observers << center.addObserver(QStringLiteral("ClaudeDataDidChange"), [self](const QVariantMap& info) {
        if (self)
            self->claudeDataDidChange(info);
    });
    m_observers << center.addObserver(QStringLiteral("PluginBackendStarted"), [self](const QVariantMap& info) {
        if (self)
            self->backendDidStart(info);
    });
    m_observers << center.addObserver(QStringLiteral("FilesDataDidChange"), [self](const QVariantMap&) {
        if (self)
            self->filesDataDidChange();
    });
    // False also when the widget is gone, so the observers below may use self once this has
    // returned true.
    const auto forThisPlugin = [self](const QVariantMap& info) {
        return self && info.value(QStringLiteral("pluginId")).toString() == self->m_pluginId;
    };
    m_observers << center.addObserver(PluginManager::willChangeNotification, [self, forThisPlugin](const QVariantMap& info) {
        if (forThisPlugin(info))
            self->takePageDown();
    });
    m_observers << center.addObserver(PluginManager::didChangeNotification, [self, forThisPlugin](const QVariantMap& info) {
        // During a reinstall from the recovery page this change is passed over:
        // userContentController builds the new page itself once the install has returned, and
        // would otherwise load it twice.
        if (forThisPlugin(info) && !self->m_reinstalling)
            self->bringPageBack();
    });

    // A backend that started before this tab was first shown has already sent its notification, so
    // its port is asked for here. When backendPortLookup is set its answer is final: an empty one
    // does not fall back to the manager.
    std::optional<qint64> port;
    if (backendPortLookup)
        port = backendPortLookup(m_pluginId);
    else if (const std::optional<int> known = PluginManager::shared().backendPort(m_pluginId))
        port = *known;
    if (port) {
        // With this as the timer's context, the call is dropped if the widget is destroyed before
        // the delay is over.
        QTimer::singleShot(backendPortDelayMs, this, [this, port] { handPortToPage(*port); });
    }
}

// Builds a web view and bridge for the current m_manifest, and loads nothing yet. Any earlier page
// must have been taken down first, since m_webView, m_bridge and m_pageLive are simply
// overwritten.
void PluginHostViewController::setupWebView()
{
    m_bridge = PluginBridge::create(m_pluginId, m_manifest, false);
    // A new flag for each page, shared by its handlers. The widget outlives its pages, so testing
    // self alone would let an old web view, still waiting for deleteLater, act on the page that
    // replaced it.
    const auto live = std::make_shared<bool>(true);
    m_pageLive = live;
    auto* webHost = new WebHost(profileName(), this);
    webHost->addUserScript(pageScript(QStringLiteral("quarvelline.js")), WebHost::ScriptTime::DocumentStart);
    webHost->addUserScript(pageScript(QStringLiteral("korvintaBus.js"))
                               .replace(QStringLiteral("%PLUGIN_ID%"), ScriptText::string(m_pluginId)),
                           WebHost::ScriptTime::DocumentStart);
    // Held weakly so that the web view's handlers do not keep the bridge alive after takePageDown
    // resets it. The lock keeps it alive for the length of one message, even if that message leads
    // to the page being taken down.
    std::weak_ptr<PluginBridge> bridge = m_bridge;
    auto toBridge = [bridge, live](const QString& name) {
        return [bridge, live, name](const QJsonValue& body) {
            if (const auto strong = bridge.lock(); strong && *live)
                strong->userContentController(name, body);
        };
    };
    webHost->addMessageHandler(QStringLiteral("korvintaBus"), toBridge(QStringLiteral("korvintaBus")));
    webHost->addUserScript(PluginBridge::cssVariablesScript(), WebHost::ScriptTime::DocumentEnd);
    const QJsonObject manifest = m_manifest.toJson();
    // Runs at document end, after the document-start scripts, and does nothing if
    // window.quarvelline is not there. injectBackendPort later writes the port into this same
    // manifest object.
    webHost->addUserScript(QStringLiteral("(function(){ if(window.quarvelline) window.quarvelline.manifest = ")
                               + ScriptText::value(manifest) + QStringLiteral("; })();"),
                           WebHost::ScriptTime::DocumentEnd);
    webHost->addMessageHandler(QStringLiteral("quarvelline"), toBridge(QStringLiteral("quarvelline")));
    QPointer<PluginHostViewController> self(this);
    // These two are answered by this widget, not by the bridge.
    for (const QString& name : {QStringLiteral("console"), QStringLiteral("pluginRecover")}) {
        webHost->addMessageHandler(name, [self, live, name](const QJsonValue& body) {
            if (self && *live)
                self->userContentController(name, body);
        });
    }
    // The same scheme and host that loadPlugin puts in the entry's address; the two must stay
    // equal, or the plug-in's own page would lie outside the origin it is confined to.
    QUrl origin;
    origin.setScheme(WebHost::folderScheme());
    origin.setHost(m_pluginId);
    webHost->setConfinedOrigin(origin);
    layout()->addWidget(webHost);
    m_webView = webHost;
    m_bridge->attach(webHost);
    connect(webHost, &WebHost::loadFinished, this, [this, live](bool ok) {
        // A replaced web view can still report a finished load before it is deleted; without this
        // test it would mark the new page as loaded too early.
        if (!*live)
            return;
        m_pageLoaded = ok;
        // The exchange empties the held port before it is used, so a later load does not inject it
        // a second time.
        if (ok && m_portAfterLoad)
            injectBackendPort(*std::exchange(m_portAfterLoad, std::nullopt));
    });
}

void PluginHostViewController::loadPlugin()
{
    LOG(QStringLiteral("[PluginHostViewController] loadPlugin() called for: ") + m_pluginId);
    const QString folder = PluginManager::pluginsDirectory() + u'/' + m_pluginId;
    const QString entryPath = folder + u'/' + m_manifest.entry;
    LOG(QStringLiteral("[PluginHostViewController] Plugin dir: ") + folder);
    LOG(QStringLiteral("[PluginHostViewController] Entry URL: ") + entryPath);
    const bool exists = QFileInfo::exists(entryPath);
    LOG(QStringLiteral("[PluginHostViewController] Entry file exists: ") + (exists ? QStringLiteral("YES") : QStringLiteral("NO")));
    if (!m_webView)
        return;
    // Remembered for userContentController, which accepts a reinstall request only while the
    // recovery page is the one on show.
    m_showsRecoveryPage = !exists;
    if (exists) {
        // The folder is registered under the plug-in's id before the load that needs it. With id
        // "files" and entry "index.html", the address has host "files" and path "/index.html".
        FolderSchemeHandler::shared().serve(m_pluginId, folder);
        QUrl url;
        url.setScheme(WebHost::folderScheme());
        url.setHost(m_pluginId);
        url.setPath(u'/' + m_manifest.entry);
        m_webView->load(url);
        LOG(QStringLiteral("[PluginHostViewController] Loading plugin ") + m_manifest.name + QStringLiteral(" from ")
            + entryPath);
    } else {
        m_webView->setHtml(recoveryPage(QStringLiteral("Its entry file is missing: ") + m_manifest.entry, entryPath));
        LOG(QStringLiteral("[PluginHostViewController] ERROR: Entry file not found: ") + entryPath);
    }
}

// Takes the messages meant for the host itself; a name other than the two handled here is ignored.
void PluginHostViewController::userContentController(const QString& name, const QJsonValue& body)
{
    if (name == u"pluginRecover") {
        // Only the button of the host's own page reinstalls: a plug-in's page
        // asking would turn a copy from the catalogue into the built-in.
        if (!m_showsRecoveryPage || m_reinstalling) {
            LOG(QStringLiteral("[PluginHost] Ignored a reinstall request from the page of ") + m_pluginId);
            return;
        }
        LOG(QStringLiteral("[PluginHost] Reinstall requested for ") + m_manifest.id);
        // Set around the install so that change notifications sent during it do not bring a page
        // back, and a second request arriving meanwhile is refused above.
        m_reinstalling = true;
        const bool installed = PluginManager::shared().installBundledPlugin(m_manifest.id);
        m_reinstalling = false;
        if (installed) {
            // Whatever happened meanwhile, the reinstalled copy gets a page
            // and a bridge of its own.
            takePageDown();
            bringPageBack();
            return;
        }
        // The will-change notification may have taken the page down before the install failed, so
        // there may be no web view left to show the message in.
        if (!m_webView)
            setupWebView();
        // takePageDown may have cleared this; without it the button on the page shown next would
        // be ignored.
        m_showsRecoveryPage = true;
        m_webView->setHtml(recoveryPage(
            QStringLiteral("The reinstall did not succeed. The log says why - most often the manifest failed "
                           "validation."),
            m_manifest.id));
        return;
    }
    // Both fields must be strings or the message is dropped, though only the text is logged. For
    // plug-in "files" a line begins "[FILES] [Console] ".
    if (name == u"console") {
        const QJsonObject message = body.toObject();
        if (!message.value(QStringLiteral("msg")).isString() || !message.value(QStringLiteral("level")).isString())
            return;
        LOG(QStringLiteral("[") + m_pluginId.toUpper() + QStringLiteral("] [Console] ")
            + message.value(QStringLiteral("msg")).toString());
    }
}

// Ends the current page and resets its state, leaving m_webView null, which is what bringPageBack
// looks for. With no page up it only resets the flags and the held port.
void PluginHostViewController::takePageDown()
{
    // First of all steps, so that from here on the old page's handlers do nothing.
    if (m_pageLive)
        *m_pageLive = false;
    if (m_bridge) {
        // Before the reset, while the pointer still names this page's bridge.
        PluginBridge::unregister(m_pluginId, m_bridge.get());
        m_bridge.reset();
    }
    if (m_webView) {
        m_webView->hide();
        layout()->removeWidget(m_webView);
        // Later: this may run inside one of the page's own messages.
        m_webView->deleteLater();
        m_webView = nullptr;
    }
    m_pageLoaded = false;
    m_showsRecoveryPage = false;
    m_portAfterLoad.reset();
}

void PluginHostViewController::bringPageBack()
{
    // Only a tab whose page was taken down, for a plug-in still installed.
    if (!m_loaded || m_webView)
        return;
    const std::optional<PluginManifest> installed = PluginManager::shared().manifest(m_pluginId);
    if (!installed)
        return;
    // The new copy may have another entry file, name or backend, and both calls below read
    // m_manifest, so it is replaced first.
    m_manifest = *installed;
    setupWebView();
    loadPlugin();
}

void PluginHostViewController::backendDidStart(const QVariantMap& userInfo)
{
    if (userInfo.value(QStringLiteral("pluginId")).toString() != m_pluginId)
        return;
    const QVariant port = userInfo.value(QStringLiteral("port"));
    const auto type = port.metaType().id();
    // Only whole-number types pass. A port given as text is ignored, since toLongLong would turn
    // unreadable text into 0 and that would be injected as a port.
    if (type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::UInt && type != QMetaType::ULongLong)
        return;
    handPortToPage(port.toLongLong());
}

// Only the latest port is held: if 5001 and then 5002 arrive during the load, the page is given
// 5002 alone.
void PluginHostViewController::handPortToPage(qint64 port)
{
    // A port given while the page still loads would be lost with the page's
    // first state; it is given once the load has finished instead.
    if (m_pageLoaded)
        injectBackendPort(port);
    else
        m_portAfterLoad = port;
}

// For port 5001 the script sets manifest.backend.port to 5001 and then calls
// reconnectWithPort(5001) if the page defines that function. A page whose manifest has no backend,
// or the recovery page, is left as it is.
void PluginHostViewController::injectBackendPort(qint64 port)
{
    if (m_webView) {
        const QString number = QString::number(port);
        m_webView->evaluateScript(
            QStringLiteral("if(window.quarvelline && window.quarvelline.manifest && window.quarvelline.manifest.backend) "
                           "{ window.quarvelline.manifest.backend.port = ")
            + number + QStringLiteral("; if(typeof reconnectWithPort === 'function') reconnectWithPort(") + number
            + QStringLiteral("); }"));
    }
    LOG(QStringLiteral("[PluginHost] Injected backend port ") + QString::number(port) + QStringLiteral(" for ")
        + m_pluginId);
}

// False while no page is up, because the bridge is gone with it.
bool PluginHostViewController::mayHearOf(const QString& channel) const
{
    // A push tells the page of data it reads through its calls: it reaches
    // the page under the same decision, so a catalogue copy that took a
    // built-in's id hears only what the user allowed it.
    return m_bridge && m_bridge->canReadChannel(channel);
}

void PluginHostViewController::filesDataDidChange()
{
    if (m_pluginId != u"files" || !mayHearOf(QStringLiteral("files")))
        return;
    QPointer<PluginHostViewController> self(this);
    Dispatch::mainAsync([self] {
        // Tested again here because the page may have been taken down, or the widget destroyed,
        // between the notification and this queued call.
        if (self && self->m_webView)
            self->m_webView->evaluateScript(QStringLiteral("if(window.onFilesChanged) window.onFilesChanged();"));
    });
}

void PluginHostViewController::claudeDataDidChange(const QVariantMap& userInfo)
{
    if (m_pluginId != u"claude" || !mayHearOf(QStringLiteral("claude.sessions")))
        return;
    // A missing or non-text value becomes an empty string, so the page's function still gets two
    // arguments: an action without a session id arrives as the action and "".
    auto text = [&userInfo](const QString& key) {
        const QVariant value = userInfo.value(key);
        return value.metaType().id() == QMetaType::QString ? value.toString() : QString();
    };
    const QJsonArray args{text(QStringLiteral("action")), text(QStringLiteral("sessionId"))};
    if (m_webView)
        m_webView->evaluateScript(QStringLiteral("if(window.onClaudeSync) { var _args = ") + ScriptText::value(args)
                                  + QStringLiteral("; window.onClaudeSync(_args[0], _args[1]); }"));
}

QString PluginHostViewController::recoveryPage(const QString& lead, const QString& detail)
{
    // Both texts come from the manifest and the disk: escaped fully, since
    // escaping "<" alone leaves quotes and "&" to bend the markup.
    return QString::fromUtf8(recoveryTemplate)
        .replace(QStringLiteral("%LEAD%"), escapeHtml(lead))
        .replace(QStringLiteral("%DETAIL%"), escapeHtml(detail));
}
