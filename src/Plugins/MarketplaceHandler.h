#pragma once

#include "Plugins/PluginManifest.h"

#include <QFuture>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;

// The marketplace page's application side, without the page: messages of
// the handler "marketplace" come in as JSON, answers go out as scripts for
// the page to run. Every text placed in a script is JSON-encoded, so nothing
// a catalogue or the page sends can end a string and run as code. Lives and
// works on the main thread.
class MarketplaceHandler : public QObject {
    Q_OBJECT
public:
    // The manager's and the tab bar's side. Empty ones go to the shared
    // plug-in manager and catalogue installer (tests set their own).
    struct Hooks {
        std::function<QList<PluginManifest>()> installedManifests;
        std::function<QList<PluginManifest>()> listBundled;
        std::function<bool(const QString& id)> installBundledPlugin;
        std::function<std::optional<PluginManifest>(const QString& id)> manifest;
        std::function<void(const QString& id)> uninstallPlugin;
        std::function<QFuture<PluginManifest>(const QString& id, const QUrl& url, const QString& checksum, qint64 size,
                                              std::function<void(double)> onProgress, bool replacing)>
            installRemotePlugin;
        // Adds the plug-in's tab before the "+" tab, saves the order and
        // selects it; does nothing once the tab bar is gone.
        std::function<void(const PluginManifest&)> showPluginTab;
        // The plug-in's tab goes (its page belongs to the copy being replaced).
        std::function<void(const QString& id)> closePluginTab;
        std::function<QString()> serverURL;
    };

    explicit MarketplaceHandler(QObject* parent = nullptr);
    void setHooks(const Hooks& hooks);

    // Runs a script in the page; onError (may be empty) hears a failed
    // evaluation.
    std::function<void(const QString& script, std::function<void(const QString& error)> onError)> evaluate;

    // The catalogue's answer is read up to this size and no further, and its
    // list is kept in the settings file only when it fits it too (there as
    // base64, some 2.7 MiB at most). A catalogue entry takes well under a
    // kilobyte (a manifest's short texts, an address, a checksum, a size),
    // so thousands fit; the settings file's 128 MiB stay for settings.
    static constexpr qint64 maximumCatalogueBytes = 2 * 1024 * 1024;

    static QString catalogueURL();
    // The rows for the page, compact JSON.
    QByteArray buildPluginList() const;

    void handleMessage(const QJsonValue& body);
    void refreshPlugins();
    void fetchRemotePlugins();
    void logToPage(const QString& text, const QString& cls);
    void invokeCallback(const QString& callbackId, const QString& result);

private:
    void run(const QString& script);
    void installBundled(const QString& id, const QString& callbackId);
    void installRemote(const QString& id, const QString& downloadUrl, const QString& checksum, qint64 size,
                       const QString& callbackId, bool replacing);

    Hooks m_hooks;
    QNetworkAccessManager* m_network = nullptr;
};
