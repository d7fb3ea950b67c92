/*
 * Shows a folder panel over a window and hands the choice to a callback. present() builds the
 * panel, adds two lines of text and attaches a FolderAccessSheet as its child. The panel's
 * finished signal and the sheet's destructor both lead to finish(), where the first to arrive
 * delivers the answer and a later one does nothing. The main window is lowered just before the
 * panel opens and restored in finish(), ahead of the callback.
 */
#include "FolderAccessSheet.h"

#include "Kit/AppHost.h"
#include "Platform/AlertPresenter.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

namespace {

void lowerMainWindow()
{
    if (AppHost* host = AppHost::current())
        host->temporarilyLowerWindowForPermission();
}

void restoreMainWindow()
{
    if (AppHost* host = AppHost::current())
        host->restoreWindowLevel();
}

QString& lastChosenFolder()
{
    static QString folder;
    return folder;
}

} // namespace

const QString FolderAccessSheet::title = QStringLiteral("Grant Folder Access");
const QString FolderAccessSheet::message =
    QStringLiteral("The app can read and save files only inside folders you approve. Approval is remembered across restarts.");

FolderAccessSheet::FolderAccessSheet(QFileDialog* panel, Outcome outcome)
    : QObject(panel), m_outcome(std::move(outcome))
{
}

FolderAccessSheet::~FolderAccessSheet()
{
    // The panel goes with its window: the window level comes back all the
    // same, and the caller hears of it as a cancel.
    finish(std::nullopt);
}

QString FolderAccessSheet::askerText(const QString& pluginName)
{
    constexpr qsizetype nameLength = 80;
    return QStringLiteral("%1 is asking to read and save files in the folder you choose, and in every folder inside it.")
        .arg(AlertPresenter::oneLine(pluginName, nameLength));
}

QFileDialog* FolderAccessSheet::present(QWidget* window, const QString& pluginName,
                                        const std::optional<QString>& startFolder, Outcome outcome)
{
    auto* panel = new QFileDialog(window, title);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The text rows below are added to the grid layout of Qt's own panel, which a native dialog
    // would not show.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setFileMode(QFileDialog::Directory);
    panel->setWindowModality(Qt::WindowModal);
    if (startFolder && startFolder->startsWith(u'/') && !startFolder->contains(QChar(0)))
        panel->setDirectory(*startFolder);
    else
        panel->setDirectory(defaultStartFolder());
    // Qt's panel has no message line of its own: who asks and the message
    // go under the panel's rows, as plain text (a plug-in's name is no
    // markup).
    if (auto* rows = qobject_cast<QGridLayout*>(panel->layout())) {
        const std::pair<const char*, QString> lines[] = {{"folderAccessAsker", askerText(pluginName)},
                                                          {"folderAccessMessage", message}};
        for (const auto& [name, words] : lines) {
            auto* text = new QLabel(words, panel);
            text->setObjectName(QLatin1String(name));
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            // rowCount() is read again for each label, so the second lands under the first; each
            // spans the full width.
            rows->addWidget(text, rows->rowCount(), 0, 1, rows->columnCount());
        }
    }
    auto* sheet = new FolderAccessSheet(panel, std::move(outcome));
    // value(0) gives an empty string when nothing is selected, and an accepted panel with no
    // folder then counts as a cancel.
    QObject::connect(panel, &QDialog::finished, sheet, [sheet, panel](int result) {
        const QString chosen = panel->selectedFiles().value(0);
        sheet->finish(result == QDialog::Accepted && !chosen.isEmpty() ? std::optional<QString>(chosen) : std::nullopt);
    });
    lowerMainWindow();
    panel->open();
    return panel;
}

QString FolderAccessSheet::defaultStartFolder()
{
    const QString& last = lastChosenFolder();
    // The remembered folder may have been deleted since it was chosen, so it is checked on each
    // call.
    return !last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath();
}

void FolderAccessSheet::finish(std::optional<QString> folder)
{
    // An empty m_outcome means the answer was already given.
    if (!m_outcome)
        return;
    if (folder)
        lastChosenFolder() = *folder;
    // Taken out of the member before the call, so a finish() reached from inside the callback
    // finds it empty. No member is touched after the callback, which may therefore end with the
    // sheet destroyed.
    const Outcome outcome = std::exchange(m_outcome, nullptr);
    restoreMainWindow();
    outcome(std::move(folder));
}
