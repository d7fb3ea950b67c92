#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

// The "Grant Folder Access" sheet: Qt's own folder panel, window-modal over
// a page's window, through which the user approves one folder for
// plug-ins. The main window is lowered while it is up, so it cannot cover
// the panel, and put back however the panel ends. Shown with open(): the
// caller returns at once and hears the outcome later. Main thread.
class FolderAccessSheet : public QObject {
    Q_OBJECT
public:
    static const QString title;
    static const QString message;

    // The chosen folder, or nothing when the user cancelled or the window
    // went away first. Called exactly once.
    using Outcome = std::function<void(std::optional<QString> folder)>;

    // Shows the sheet over `window` for the plug-in named `pluginName`,
    // starting in `startFolder` when that is an absolute path without NUL,
    // else in defaultStartFolder().
    static QFileDialog* present(QWidget* window, const QString& pluginName, const std::optional<QString>& startFolder,
                                Outcome outcome);
    // Who asks and what a choice gives it, above the message: the sheet
    // opens wherever the plug-in says, so the user must see for whom a
    // folder is approved.
    static QString askerText(const QString& pluginName);
    // The folder last chosen in a sheet of this run while it still exists,
    // else the home folder; never the process's working folder, which
    // means nothing to the user.
    static QString defaultStartFolder();

    ~FolderAccessSheet() override;

private:
    FolderAccessSheet(QFileDialog* panel, Outcome outcome);
    void finish(std::optional<QString> folder);

    Outcome m_outcome;
};
