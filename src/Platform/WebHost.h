#pragma once

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>


#include <QWebEngineView>
#include "Platform/WebHostPage.h"

// A web page in a widget, with the script-message API pages were written
// for: `window.webkit.messageHandlers.<name>.postMessage(body)` reaches the
// handler registered under that name here, and native code evaluates
// scripts in the page to answer. A shim over the web channel, injected
// before any page script, provides the API: the object is frozen, posts made
// before the channel is up wait in order, and bodies travel as JSON (a body
// JSON cannot write, a cycle for one, throws in the page).
//
// The engine view is made only when the widget is first shown: a page that
// is never shown costs no renderer process. Scripts and handlers must be
// added before that; loads asked for earlier wait for it.
class WebHost : public QWidget {
    Q_OBJECT
public:
    enum class ScriptTime { DocumentStart, DocumentEnd };
    using MessageHandler = std::function<void(const QJsonValue& body)>;

    // The scheme under which FolderSchemeHandler serves folders.
    static QString folderScheme() { return QStringLiteral("zxplugin"); }

    // Must run before the application object exists, in every process that
    // may show a page: registers the folder scheme (secure, nothing more:
    // local access would let a page read any file) and sets the engine's
    // environment (no sandbox as root, where the engine would abort, and no
    // GPU on the offscreen platform).
    static void prepareProcess(int argc, char** argv);

    // A named profile kept on disk (the default one forgets page storage),
    // serving the folder scheme and denying file URLs. Made at first use,
    // lives as long as the application object.
    static QWebEngineProfile* profile(const QString& name);

    explicit WebHost(const QString& profileName, QWidget* parent = nullptr);
    ~WebHost() override;

    // Main frame, main world, in the order added.
    void addUserScript(const QString& source, ScriptTime when);
    void addMessageHandler(const QString& name, MessageHandler handler);
    // Main-frame navigations must stay in this origin (scheme and host).
    void setConfinedOrigin(const QUrl& origin);

    void load(const QUrl& url);
    // HTML with no base URL: it can reach nothing by relative links.
    void setHtml(const QString& html);

    // Runs the script in the page's main world; `done` gets its value (an
    // invalid one when it threw). False, and `done` is not called, when no
    // page exists yet.
    bool evaluateScript(const QString& script, std::function<void(const QVariant&)> done = {});

    // How an awaited evaluation ends: the settled value (JSON; undefined
    // comes back as null), or a failure's description.
    using SettledHandler = std::function<void(const QJsonValue& value, const std::optional<QString>& failure)>;
    // Evaluates `expression` in the page's main world and, unlike
    // evaluateScript, waits for the promise it may give to settle. The value
    // comes back through a private message handler under a one-time token,
    // so only this evaluation's answer completes it. A throw or rejection
    // fails with its message; so does the page reloading or navigating away
    // (once that load ends), losing its renderer or closing first. Until
    // then the evaluation waits: there is no time-out. `done` runs once, on
    // the main thread; at once when there is no page.
    void evaluateSettled(const QString& expression, SettledHandler done);

    QWebEngineView* view() const { return m_view; }
    bool hasView() const { return m_view != nullptr; }

signals:
    void viewCreated();
    void loadFinished(bool ok);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void createView();
    void installScripts();
    void receive(const QString& name, const QString& bodyJson);
    void settle(const QString& bodyJson);
    // Fails the awaited evaluations, or only those sent before that load.
    void failSettling(const QString& description, std::optional<quint64> sentBefore = std::nullopt);
    QString shimSource() const;

    QString m_profileName;
    QPointer<QWebEngineView> m_view;
    QPointer<WebHostPage> m_page;
    QList<std::pair<QString, ScriptTime>> m_scripts;
    QHash<QString, MessageHandler> m_handlers;
    QStringList m_handlerNames;
    QUrl m_origin;
    std::optional<QUrl> m_pendingUrl;
    std::optional<QString> m_pendingHtml;
    // Awaited evaluations by token, with the count of loads started before
    // each was sent.
    struct Settling {
        SettledHandler handler;
        quint64 loadGeneration = 0;
    };
    QHash<QString, Settling> m_settling;
    quint64 m_loadGeneration = 0;
};
