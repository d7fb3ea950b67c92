#pragma once

// A plug-in's tab with a real page, for tests that drive pages in the web
// engine under Xvfb: the page's file installed as the plug-in's entry, the
// host view shown, and a wait until the page has set `window.ready`.

#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "PageEvaluation.h"
#include "TestFiles.h"

#include <QDir>
#include <memory>

namespace PluginPageTab {

inline PluginManifest manifestFor(const QString& id)
{
    PluginManifest manifest;
    manifest.id = id;
    manifest.name = id;
    manifest.version = QStringLiteral("1.0.0");
    manifest.entry = QStringLiteral("index.html");
    return manifest;
}

// Null when the page's file could not be written; check webView()->hasView()
// for a page that never got ready.
inline std::unique_ptr<PluginHostViewController> open(const QString& id, const QByteArray& html,
                                                      int timeoutMs = 60000)
{
    const QString folder = PluginManager::pluginsDirectory() + u'/' + id;
    if (!QDir().mkpath(folder) || !TestFiles::write(folder + QStringLiteral("/index.html"), html))
        return {};
    auto tab = std::make_unique<PluginHostViewController>(id, manifestFor(id));
    tab->show();
    (void)QTest::qWaitFor(
        [&] {
            return tab->webView() && tab->webView()->hasView() &&
                   evaluateInPage(*tab->webView(), QStringLiteral("window.ready === true")) == QVariant(true);
        },
        timeoutMs);
    return tab;
}

// The script's value in the tab's page, as text.
inline QString evaluate(PluginHostViewController& tab, const QString& script)
{
    return evaluateInPage(*tab.webView(), script).toString();
}

} // namespace PluginPageTab
