/*
 * Fills a text document with a recording's transcript, as conversation segments where the text
 * parses into them and as plain text otherwise. A cheap test of mode and prefix comes first and
 * TranscriptionMerger::parseLines decides after it, in the yes-or-no query as well as in the
 * rendering, so both agree on the same input.
 */
#include "VoiceLibrary/VoicePreview.h"

#include "Kit/ClipboardViewFonts.h"
#include "VoiceCapture/TranscriptionMerger.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QTextCursor>
#include <QTextDocument>

namespace {

bool mayBeConversation(const QString& text, const VoiceRecording& recording)
{
    return recording.recordingMode == RecordingMode::micAndSystem && text.startsWith(QLatin1String("[0:"));
}

} // namespace

double VoicePreview::previewFontSize()
{
    return ClipboardViewFonts::sizeSetting(QStringLiteral("previewFontSize"));
}

bool VoicePreview::showsConversation(const QString& text, const VoiceRecording& recording)
{
    return mayBeConversation(text, recording) && !TranscriptionMerger::parseLines(text).isEmpty();
}

void VoicePreview::attributedPreview(QTextDocument& document, const QString& text, const VoiceRecording& recording)
{
    const QList<TranscriptionMerger::TaggedSegment> segments =
        mayBeConversation(text, recording) ? TranscriptionMerger::parseLines(text)
                                           : QList<TranscriptionMerger::TaggedSegment>();
    // Empty either because the cheap test failed or because parsing found no segments.
    if (segments.isEmpty()) {
        document.setPlainText(text);
        return;
    }
    const bool undo = document.isUndoRedoEnabled();
    // Keeps the rebuild out of the undo history; the earlier setting returns at the end.
    document.setUndoRedoEnabled(false);
    document.clear();
    QTextCursor cursor(&document);
    TranscriptionMerger::insertAttributedText(cursor, segments, previewFontSize());
    document.setUndoRedoEnabled(undo);
}
