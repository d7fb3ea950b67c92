/*
 * Sends the file manager a ShowItems call over D-Bus without waiting, and opens the file's folder
 * instead when there is no session bus or the call ends in an error.
 */
#include "FileViewer.h"

#include "Workspace.h"

#include "PlatformLog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QUrl>

namespace {
// Works on the path's text, so "/a/b.txt" opens "/a" even when the file is gone.
void openContainingFolder(const QString& path)
{
    Workspace::shared().openURL(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}
} // namespace

void FileViewer::reveal(const QString& path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openContainingFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // The watcher has no parent, so its finished handler must delete it. The handler holds its own
    // copy of the path, as this function has returned by then.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        if (finished->isError()) {
            PLATFORM_LOG("File manager did not show " + path + ": " + finished->error().message());
            openContainingFolder(path);
        }
    });
}
