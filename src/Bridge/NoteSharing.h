#pragma once

#include <QString>
#include <memory>

class EventRecord;
class PluginBridge;

// Passing one note on from a plug-in page: the sharing picker with the
// note's text, and a save panel that writes it to a file. Both are shown on
// the page's window and only while the bridge and its page still exist; the
// plug-in's call has been answered by then.
class NoteSharing {
public:
    // Content alone for a note without a title, else title, a blank line
    // and content.
    static QString shareText(const EventRecord& note);
    // "md" (exactly): a "# " heading line; anything else: plain text.
    static QString exportText(const EventRecord& note, const QString& format);
    // The title with "/" and ":" made "-", "note" when untitled, plus ".md"
    // or ".txt".
    static QString exportFileName(const EventRecord& note, const QString& format);

    // The picker with the text, at the top left corner of the bridge's
    // page. Main thread.
    static void showNoteSharePicker(const std::weak_ptr<PluginBridge>& bridge, const QString& text);
    // A window-modal save panel on the page's window suggesting the file
    // name; a confirmed panel writes the text there. Main thread.
    static void presentNoteSavePanel(const std::weak_ptr<PluginBridge>& bridge, const QString& fileName,
                                     const QString& text);
    // The text as UTF-8, replacing the file atomically; false when it could
    // not be written.
    static bool writeExportedNote(const QString& path, const QString& text);
};
