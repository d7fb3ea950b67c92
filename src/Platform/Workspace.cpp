#include "Workspace.h"

#include <QCoreApplication>
#include <QWidget>

namespace {
// Placeholder until the X11 workspace lands: no other applications.
class EmptyWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    QList<RunningApplication> runningApplications(const QString&) override { return {}; }
    bool activate(const RunningApplication&) override { return false; }
    void activateOwnWindow(QWidget* window) override
    {
        if (window) {
            window->raise();
            window->activateWindow();
        }
    }
    bool openURL(const QUrl&) override { return false; }
    void openApplication(const QString&, std::function<void(const QString&)> completion) override
    {
        if (completion)
            completion(QStringLiteral("not supported"));
    }
    QString ownBundleIdentifier() const override { return QCoreApplication::applicationName(); }
};

Workspace* installed = nullptr;
} // namespace

Workspace& Workspace::shared()
{
    static EmptyWorkspace empty;
    return installed ? *installed : empty;
}

void Workspace::install(Workspace* workspace)
{
    installed = workspace;
}
