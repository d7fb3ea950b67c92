#include "WebHost.h"

#include "Platform/FolderSchemeHandler.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHostChannel.h"
#include "Platform/WebHostPage.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <unistd.h>

namespace {

// The name under which the page finds the host's object on the channel.
constexpr auto channelObjectName = "webHost";
// Awaited evaluations: the page function an evaluation hands its value to,
// and the private post name its settled value comes back under. No message
// handler may take that name.
constexpr auto awaitFunctionName = "__webHostAwait";
constexpr auto settledPostName = "webHost.settled";

// The shim keeps its own references to what it uses, so a page replacing
// JSON.stringify or Array.prototype.push later cannot bend it; the web
// channel's client lives inside it and is no global of the page.
const char* const shimTemplate = R"JS((function() {
    var names = %NAMES%;
    var stringify = JSON.stringify;
    var QWebChannel = (function() {
        var module;
%QWEBCHANNEL%
        return QWebChannel;
    })();
    var transport = window.qt && window.qt.webChannelTransport;
    var host = null;
    var waiting = [];
    function deliver(name, json) {
        if (host) host.post(name, json);
        else waiting[waiting.length] = [name, json];
    }
    var handlers = {};
    for (var i = 0; i < names.length; i++) {
        (function(name) {
            handlers[name] = Object.freeze({
                postMessage: function(body) {
                    var json = stringify(body);
                    deliver(name, json === undefined ? 'null' : json);
                }
            });
        })(names[i]);
    }
    Object.defineProperty(window, 'webkit', {
        value: Object.freeze({ messageHandlers: Object.freeze(handlers) }),
        writable: false, configurable: false, enumerable: false
    });
    // Awaited evaluations hand their value here with their token; a page
    // replacing Promise or Function methods later cannot bend the wait.
    var settledName = %SETTLED%;
    var promiseResolve = Promise.resolve.bind(Promise);
    var promiseThen = Promise.prototype.then;
    var apply = Reflect.apply;
    var textOf = String;
    function describe(e) {
        try { return (e && typeof e.message === 'string' && e.message) || textOf(e); }
        catch (x) { return 'an error without a description'; }
    }
    function answer(token, ok, value) {
        var json;
        try { json = stringify([token, ok, value]); }
        catch (e) { json = stringify([token, false, describe(e)]); }
        deliver(settledName, json);
    }
    Object.defineProperty(window, %AWAIT%, {
        value: Object.freeze(function(token, value, threw) {
            if (threw) { answer(token, false, describe(value)); return; }
            try {
                apply(promiseThen, promiseResolve(value), [
                    function(settled) { answer(token, true, settled); },
                    function(e) { answer(token, false, describe(e)); }
                ]);
            } catch (e) { answer(token, false, describe(e)); }
        }),
        writable: false, configurable: false, enumerable: false
    });
    if (transport) {
        new QWebChannel(transport, function(channel) {
            host = channel.objects[%OBJECT%];
            var queued = waiting;
            waiting = null;
            for (var j = 0; j < queued.length; j++) host.post(queued[j][0], queued[j][1]);
        });
    }
})();
)JS";

// Runs the expression and hands its value, or what it threw, to the shim's
// await function under the token. Its own value tells whether it ran.
const char* const settledTemplate = R"JS((function() {
    var settle = window[%AWAIT%];
    if (typeof settle !== 'function') return false;
    var value;
    try {
        value = (
%EXPRESSION%
        );
    } catch (e) {
        settle(%TOKEN%, e, true);
        return true;
    }
    settle(%TOKEN%, value, false);
    return true;
})())JS";

QString webChannelClient()
{
    static const QString source = [] {
        QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return source;
}

bool offscreenRequested(int argc, char** argv)
{
    if (qgetenv("QT_QPA_PLATFORM").startsWith("offscreen"))
        return true;
    for (int i = 0; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "-platform") == 0 && QByteArray(argv[i + 1]).startsWith("offscreen"))
            return true;
    return false;
}

} // namespace

void WebHost::prepareProcess(int argc, char** argv)
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;

    QWebEngineUrlScheme scheme(folderScheme().toUtf8());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);

    // The engine's sandbox refuses to run as root and takes the process with
    // it; as any other user it stays on.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (offscreenRequested(argc, argv)) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.contains("--disable-gpu"))
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags.isEmpty() ? flags : flags + ' ') + "--disable-gpu");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

QWebEngineProfile* WebHost::profile(const QString& name)
{
    static QHash<QString, QPointer<QWebEngineProfile>> profiles;
    QPointer<QWebEngineProfile>& profile = profiles[name];
    if (!profile) {
        profile = new QWebEngineProfile(name, qApp);
        profile->installUrlSchemeHandler(folderScheme().toUtf8(), &FolderSchemeHandler::shared());
        QWebEngineSettings* settings = profile->settings();
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    }
    return profile;
}

WebHost::WebHost(const QString& profileName, QWidget* parent) : QWidget(parent), m_profileName(profileName)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

WebHost::~WebHost()
{
    failSettling(QStringLiteral("the page was closed"));
    // The page goes before the view that shows it.
    delete m_page;
}

void WebHost::addUserScript(const QString& source, ScriptTime when)
{
    m_scripts.append({source, when});
    installScripts();
}

void WebHost::addMessageHandler(const QString& name, MessageHandler handler)
{
    if (name == QLatin1String(settledPostName))
        return; // the awaited evaluations' own
    if (!m_handlers.contains(name))
        m_handlerNames.append(name);
    m_handlers.insert(name, std::move(handler));
    installScripts();
}

void WebHost::setConfinedOrigin(const QUrl& origin)
{
    m_origin = origin;
    if (m_page)
        m_page->setConfinedOrigin(origin);
}

void WebHost::load(const QUrl& url)
{
    if (!m_page) {
        m_pendingUrl = url;
        m_pendingHtml.reset();
        return;
    }
    m_page->expectHostLoad(url);
    m_page->load(url);
}

void WebHost::setHtml(const QString& html)
{
    if (!m_page) {
        m_pendingHtml = html;
        m_pendingUrl.reset();
        return;
    }
    m_page->expectHostHtml();
    m_page->setHtml(html);
}

bool WebHost::evaluateScript(const QString& script, std::function<void(const QVariant&)> done)
{
    if (!m_page)
        return false;
    if (done)
        m_page->runJavaScript(script, QWebEngineScript::MainWorld, std::move(done));
    else
        m_page->runJavaScript(script, QWebEngineScript::MainWorld);
    return true;
}

void WebHost::evaluateSettled(const QString& expression, SettledHandler done)
{
    if (!m_page) {
        done(QJsonValue(), QStringLiteral("no page is loaded"));
        return;
    }
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_settling.insert(token, Settling{std::move(done), m_loadGeneration});
    QString script = QString::fromLatin1(settledTemplate);
    script.replace(QStringLiteral("%AWAIT%"), ScriptText::string(QString::fromLatin1(awaitFunctionName)));
    script.replace(QStringLiteral("%TOKEN%"), ScriptText::string(token));
    // The expression last: its own text is left as it is.
    script.replace(QStringLiteral("%EXPRESSION%"), expression);
    QPointer<WebHost> self(this);
    m_page->runJavaScript(script, QWebEngineScript::MainWorld, [self, token](const QVariant& started) {
        // A script that did not parse, or a page without the shim, never
        // settles: answer now. A value that settled first is kept.
        if (!self || (started.typeId() == QMetaType::Bool && started.toBool()))
            return;
        if (const SettledHandler handler = self->m_settling.take(token).handler)
            handler(QJsonValue(), QStringLiteral("the script did not run in the page"));
    });
}

void WebHost::settle(const QString& bodyJson)
{
    const QJsonArray body = QJsonDocument::fromJson(bodyJson.toUtf8()).array();
    if (body.size() != 3 || !body.at(0).isString() || !body.at(1).isBool())
        return;
    const SettledHandler handler = m_settling.take(body.at(0).toString()).handler;
    if (!handler)
        return;
    if (body.at(1).toBool())
        handler(body.at(2), std::nullopt);
    else
        handler(QJsonValue(), body.at(2).toString());
}

void WebHost::failSettling(const QString& description, std::optional<quint64> sentBefore)
{
    // Taken first: a handler may start another evaluation.
    QList<SettledHandler> failed;
    for (auto it = m_settling.begin(); it != m_settling.end();) {
        if (!sentBefore || it->loadGeneration < *sentBefore) {
            failed.append(std::move(it->handler));
            it = m_settling.erase(it);
        } else {
            ++it;
        }
    }
    for (const SettledHandler& handler : failed)
        handler(QJsonValue(), description);
}

void WebHost::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_view)
        createView();
}

void WebHost::createView()
{
    m_view = new QWebEngineView(this);
    m_page = new WebHostPage(profile(m_profileName), m_view);
    m_page->setConfinedOrigin(m_origin);
    auto* channel = new QWebChannel(m_page);
    QPointer<WebHost> self(this);
    channel->registerObject(QString::fromLatin1(channelObjectName),
                            new WebHostChannel(
                                [self](const QString& name, const QString& body) {
                                    if (self)
                                        self->receive(name, body);
                                },
                                channel));
    m_page->setWebChannel(channel, QWebEngineScript::MainWorld);
    connect(m_page, &QWebEnginePage::loadFinished, this, &WebHost::loadFinished);
    // A load replaces the document awaited evaluations ran in, which can no
    // longer answer. Those sent before the load started fail once it ends:
    // the engine may report the start only after the new document runs
    // scripts, and what that document answered meanwhile stands.
    connect(m_page, &QWebEnginePage::loadStarted, this, [this] { ++m_loadGeneration; });
    connect(m_page, &QWebEnginePage::loadFinished, this,
            [this] { failSettling(QStringLiteral("the page was reloaded or left"), m_loadGeneration); });
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this] { failSettling(QStringLiteral("the page's renderer process ended")); });
    installScripts();
    m_view->setPage(m_page);
    layout()->addWidget(m_view);
    // Focus given to the host (a tab's page) reaches the page itself.
    setFocusProxy(m_view);
    emit viewCreated();

    if (m_pendingUrl)
        load(*std::exchange(m_pendingUrl, std::nullopt));
    else if (m_pendingHtml)
        setHtml(*std::exchange(m_pendingHtml, std::nullopt));
}

QString WebHost::shimSource() const
{
    QString source = QString::fromLatin1(shimTemplate);
    source.replace(QStringLiteral("%NAMES%"), ScriptText::value(QJsonArray::fromStringList(m_handlerNames)));
    source.replace(QStringLiteral("%OBJECT%"), ScriptText::string(QString::fromLatin1(channelObjectName)));
    source.replace(QStringLiteral("%SETTLED%"), ScriptText::string(QString::fromLatin1(settledPostName)));
    source.replace(QStringLiteral("%AWAIT%"), ScriptText::string(QString::fromLatin1(awaitFunctionName)));
    source.replace(QStringLiteral("%QWEBCHANNEL%"), webChannelClient());
    return source;
}

void WebHost::installScripts()
{
    if (!m_page)
        return;
    QWebEngineScriptCollection& scripts = m_page->scripts();
    scripts.clear();
    auto add = [&scripts](const QString& name, const QString& source, QWebEngineScript::InjectionPoint point) {
        QWebEngineScript script;
        script.setName(name);
        script.setSourceCode(source);
        script.setInjectionPoint(point);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        scripts.insert(script);
    };
    add(QStringLiteral("webhost-shim"), shimSource(), QWebEngineScript::DocumentCreation);
    int index = 0;
    for (const auto& [source, when] : m_scripts)
        add(QStringLiteral("webhost-script-%1").arg(index++), source,
            when == ScriptTime::DocumentStart ? QWebEngineScript::DocumentCreation : QWebEngineScript::DocumentReady);
}

void WebHost::receive(const QString& name, const QString& bodyJson)
{
    if (name == QLatin1String(settledPostName)) {
        settle(bodyJson);
        return;
    }
    const auto it = m_handlers.constFind(name);
    if (it == m_handlers.constEnd())
        return;
    // The body is one JSON value; wrapped in an array so that Qt's parser,
    // which takes only documents, reads it, and any text that is not exactly
    // one value is dropped.
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + bodyJson.toUtf8() + QByteArray("]"), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return;
    const MessageHandler handler = *it;
    handler(document.array().at(0));
}
