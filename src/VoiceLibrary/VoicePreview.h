#pragma once

#include <QString>

class QTextDocument;
class VoiceRecording;

// The Voice tab's preview text: a two-track recording's conversation styled
// by speaker, anything else as plain text.
class VoicePreview {
public:
    // Replaces the document's content with `text` of `recording`: styled
    // (TranscriptionMerger's styled conversation at previewFontSize()) when the
    // recording is two-track, the text begins with "[0:" and at least one
    // line is a conversation line; else the plain text. Either way the
    // document's undo history starts afresh, so an undo never brings back
    // another recording's text.
    static void attributedPreview(QTextDocument& document, const QString& text, const VoiceRecording& recording);

    // Whether attributedPreview() would style this text; the parsed lines go
    // to the caller when it asks.
    static bool showsConversation(const QString& text, const VoiceRecording& recording);

    // The "previewFontSize" setting; 14 when absent, not a number or not above 0.
    static double previewFontSize();
};
