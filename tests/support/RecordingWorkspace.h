/*
 * Installs itself as the workspace while it lives and answers queries from public fields that the
 * test fills in. Requests to activate or open something are appended to lists for the test to
 * read. `frontmost` and `running` are independent: bringing an application to the front does not
 * add it to `running`.
 */
#pragma once

// A desktop of pretend applications: tests say which one is in front and
// read which were activated and which addresses were opened.

#include "Platform/Workspace.h"

#include <QCoreApplication>
#include <QStringList>
#include <QWidget>

class RecordingWorkspace final : public Workspace {
public:
    RecordingWorkspace() { Workspace::install(this); }
    ~RecordingWorkspace() override { Workspace::install(nullptr); }

    std::optional<RunningApplication> frontmostApplication() override { return frontmost; }
    QList<RunningApplication> runningApplications(const QString& bundleIdentifier) override
    {
        QList<RunningApplication> found;
        for (const RunningApplication& app : running)
            if (app.bundleIdentifier == bundleIdentifier)
                found.append(app);
        return found;
    }
    bool activate(const RunningApplication& application) override
    {
        activated.append(application);
        // Later queries see the new front application, but no signal is sent; only bringToFront()
        // notifies observers.
        frontmost = application;
        return true;
    }
    void activateOwnWindow(QWidget* window) override { activatedOwnWindows.append(window); }
    bool openURL(const QUrl& url) override
    {
        openedURLs.append(url);
        return true;
    }
    void openApplication(const QString& path, std::function<void(const QString&)> completion) override
    {
        openedApplications.append(path);
        // Runs before openApplication() returns, with the text the test put in
        // `openApplicationError`, empty by default.
        if (completion)
            completion(openApplicationError);
    }
    QString ownBundleIdentifier() const override { return QCoreApplication::applicationName(); }

    // Makes `application` the front one and tells the observers.
    void bringToFront(const RunningApplication& application)
    {
        // Set before the signal, so an observer that asks for the front application gets the new
        // one.
        frontmost = application;
        emit didActivateApplication(application);
    }

    std::optional<RunningApplication> frontmost;
    QList<RunningApplication> running;
    QList<RunningApplication> activated;
    // Plain pointers that own nothing and are not cleared when a widget is destroyed.
    QList<QWidget*> activatedOwnWindows;
    QList<QUrl> openedURLs;
    QStringList openedApplications;
    QString openApplicationError;
};
