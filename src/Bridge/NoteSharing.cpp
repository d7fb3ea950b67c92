/*
 * Builds the texts and file name for passing on a note, and shows the share menu or save panel for
 * them. The text functions depend on the note alone; the two dialogs take finished text, so they
 * need no database. Each dialog returns at once and cleans itself up through Qt's deferred
 * deletion.
 */
#include "NoteSharing.h"

#include "Bridge/PluginBridge.h"
#include "Database/EventRecord.h"
#include "Kit/DefaultShareServiceProvider.h"
#include "Kit/ShareMenu.h"
#include "Logging/Logger.h"

#include <QFileDialog>
#include <QSaveFile>

namespace {

QString titleOf(const EventRecord& note)
{
    return note.metaString(QStringLiteral("title")).value_or(QString());
}

bool markdown(const QString& format)
{
    return format == u"md";
}

// The page the bridge still shows, if any.
QWidget* livePage(const std::weak_ptr<PluginBridge>& bridge)
{
    // The strong reference ends with this function, so the returned pointer is for immediate use
    // on the main thread and must not be kept.
    const std::shared_ptr<PluginBridge> strong = bridge.lock();
    return strong ? strong->webView() : nullptr;
}

} // namespace

QString NoteSharing::shareText(const EventRecord& note)
{
    const QString title = titleOf(note);
    const QString content = note.content.value_or(QString());
    return title.isEmpty() ? content : title + QStringLiteral("\n\n") + content;
}

QString NoteSharing::exportText(const EventRecord& note, const QString& format)
{
    // Title "Tea" with content "Green" gives "# Tea", an empty line and "Green" for "md"; other
    // formats only lose the "# ".
    const QString body = titleOf(note) + QStringLiteral("\n\n") + note.content.value_or(QString());
    return markdown(format) ? QStringLiteral("# ") + body : body;
}

QString NoteSharing::exportFileName(const EventRecord& note, const QString& format)
{
    QString name = titleOf(note);
    // A slash would otherwise be taken as a folder separator in the panel: "a/b:c" becomes
    // "a-b-c".
    name.replace(u'/', u'-').replace(u':', u'-');
    if (name.isEmpty())
        name = QStringLiteral("note");
    return name + (markdown(format) ? QStringLiteral(".md") : QStringLiteral(".txt"));
}

void NoteSharing::showNoteSharePicker(const std::weak_ptr<PluginBridge>& bridge, const QString& text)
{
    QWidget* page = livePage(bridge);
    if (!page)
        return;
    // The desktop's services; one for the process, it outlives every menu.
    static DefaultShareServiceProvider provider;
    auto* menu = new ShareMenu(provider, ShareItem::ofText(text), false, page->window());
    // The menu is both sender and context. deleteLater() is needed since the menu is still
    // emitting when the slot runs, and calling it again from the dismissed signal does no harm.
    QObject::connect(menu, &ShareMenu::serviceFinished, menu, [menu](const QString& id, bool ok, const QString& error) {
        if (!ok)
            LOG(QStringLiteral("Sharing a note through %1 failed: %2").arg(id, error));
        menu->deleteLater();
    });
    QObject::connect(menu, &ShareMenu::dismissed, menu, &QObject::deleteLater);
    menu->popup(page->mapToGlobal(QPoint(0, 0)));
}

void NoteSharing::presentNoteSavePanel(const std::weak_ptr<PluginBridge>& bridge, const QString& fileName,
                                       const QString& text)
{
    QWidget* page = livePage(bridge);
    if (!page)
        return;
    // Qt's own panel, so it can be a sheet of the page's window on every
    // desktop; it lets the user make folders.
    auto* panel = new QFileDialog(page->window());
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setMimeTypeFilters({QStringLiteral("text/plain")});
    panel->selectFile(fileName);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [bridge, text](const QString& path) {
        // The panel may stay open for long, so the page is looked up again before anything is
        // written.
        if (path.isEmpty() || !livePage(bridge))
            return;
        if (!writeExportedNote(path, text))
            LOG(QStringLiteral("Exporting a note to %1 failed").arg(path));
    });
    // open() does not wait for the user, which is why the lambda holds its own copies and the
    // panel deletes itself on closing.
    panel->open();
}

bool NoteSharing::writeExportedNote(const QString& path, const QString& text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The result needs no check: QSaveFile remembers a write error, and commit() then returns
    // false and leaves an existing file untouched.
    file.write(text.toUtf8());
    return file.commit();
}
