/*
 * Merges two timed transcripts into one list of speaker turns, and turns such a list into plain
 * lines, back again, or into styled text. mergeTimed() sends both tracks through appendTrack(),
 * which cleans and tags the segments, then sorts them by start and joins close neighbours.
 * formatLines() and parseLines() share one line format, so a change to either needs the matching
 * change in the other. The styled text is built directly in a document, and its speaker colours
 * depend on the label setting at the time of the call.
 */
#include "TranscriptionMerger.h"

#include "Kit/ClipboardViewFonts.h"
#include "Kit/SystemColors.h"
#include "Platform/UserDefaults.h"

#include <QFontDatabase>
#include <QRegularExpression>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

namespace {
const QString kMicLabelKey = QStringLiteral("MicSpeakerLabel");
const QString kSystemLabelKey = QStringLiteral("SystemSpeakerLabel");

// Compared as exact text, case included: "[music]" would stay in a transcript.
const QString kHallucinationMarkers[] = {
    QStringLiteral("[BLANK_AUDIO]"), QStringLiteral("[ Silence ]"), QStringLiteral("[ Pause ]"),
    QStringLiteral("[MUSIC]"),       QStringLiteral("[MUSIC PLAYING]"),
};

// A segment made only of tokens or markers is empty after cleaning. Dropping it here keeps it from
// standing between two turns of the other speaker, which would stop mergeTimed() from joining
// them.
void appendTrack(QList<TranscriptionMerger::TaggedSegment>& tagged, const QList<TranscriptionMerger::TimedText>& track,
                 const QString& speaker)
{
    for (const TranscriptionMerger::TimedText& segment : track) {
        const QString text = TranscriptionMerger::cleanSegmentText(segment.text);
        if (!text.isEmpty())
            tagged.append({speaker, text, segment.start, segment.end});
    }
}
} // namespace

QString TranscriptionMerger::micLabel()
{
    return UserDefaults::shared().string(kMicLabelKey).value_or(defaultMicLabel);
}

QString TranscriptionMerger::systemLabel()
{
    return UserDefaults::shared().string(kSystemLabelKey).value_or(defaultSystemLabel);
}

QList<TranscriptionMerger::TaggedSegment> TranscriptionMerger::mergeTimed(const QList<TimedText>& mic,
                                                                          const QList<TimedText>& system,
                                                                          const std::optional<QString>& micLabel,
                                                                          const std::optional<QString>& systemLabel)
{
    QList<TaggedSegment> tagged;
    appendTrack(tagged, mic, micLabel.value_or(TranscriptionMerger::micLabel()));
    appendTrack(tagged, system, systemLabel.value_or(TranscriptionMerger::systemLabel()));
    // The joining below compares a segment only with the last turn, so both tracks must be in one
    // start order first.
    std::stable_sort(tagged.begin(), tagged.end(),
                     [](const TaggedSegment& a, const TaggedSegment& b) { return a.start < b.start; });

    QList<TaggedSegment> merged;
    for (const TaggedSegment& segment : std::as_const(tagged)) {
        if (!merged.isEmpty()) {
            TaggedSegment& last = merged.last();
            // An overlap (a negative gap) joins too.
            if (last.speaker == segment.speaker && segment.start - last.end < joinGap) {
                last.text += u' ' + segment.text;
                last.end = segment.end;
                continue;
            }
        }
        merged.append(segment);
    }
    return merged;
}

QString TranscriptionMerger::cleanSegmentText(const QString& text)
{
    static const QRegularExpression specialToken(QStringLiteral("<\\|[^|]*\\|>"));
    QString cleaned = text;
    cleaned.remove(specialToken);
    cleaned = cleaned.trimmed();
    for (const QString& marker : kHallucinationMarkers)
        cleaned.remove(marker, Qt::CaseSensitive);
    // Removing a marker can leave a space at either end, hence the second trim: "<|0.00|> Hello
    // [MUSIC]" becomes "Hello [MUSIC]", then "Hello " and at last "Hello".
    return cleaned.trimmed();
}

QString TranscriptionMerger::formatTimestamp(float seconds)
{
    // Whole seconds; anything no recording offset can be reads as zero, and
    // a time past what a 64-bit count holds stops there.
    const double whole = std::isfinite(seconds) && seconds > 0 ? std::trunc(double(seconds)) : 0.0;
    // Casting a double beyond the 64-bit range is undefined in C++, so the size is tested before
    // the cast. 9.0e18 lies just under the largest qint64, about 9.22e18.
    const qint64 total = whole < 9.0e18 ? qint64(whole) : qint64(9.0e18);
    // 75.9 was cut to 75 above and reads "1:15"; minutes run on past 59, so an hour reads "60:00".
    return QString::number(total / 60) + u':' + QStringLiteral("%1").arg(total % 60, 2, 10, QLatin1Char('0'));
}

QString TranscriptionMerger::formatLines(const QList<TaggedSegment>& segments)
{
    QStringList lines;
    lines.reserve(segments.size());
    for (const TaggedSegment& segment : segments)
        lines.append(u'[' + formatTimestamp(segment.start) + QStringLiteral("] ") + segment.speaker
                     + QStringLiteral(": ") + segment.text);
    return lines.join(u'\n');
}

QList<TranscriptionMerger::TaggedSegment> TranscriptionMerger::parseLines(const QString& text)
{
    // The speaker part is lazy and stops at the first ": ", so later colons stay in the text:
    // "[1:05] Me: note: call" gives the speaker "Me", the text "note: call" and the start 65.
    // Lines that do not match are passed over.
    static const QRegularExpression line(QStringLiteral("^\\[(\\d+:\\d{2})\\] (.+?): (.+)$"),
                                         QRegularExpression::MultilineOption);
    QList<TaggedSegment> segments;
    for (const QRegularExpressionMatch& match : line.globalMatch(text)) {
        const QStringList time = match.captured(1).split(u':');
        if (time.size() != 2)
            continue;
        // The pattern does not limit the number of minute digits. A run too long for 64 bits fails
        // the conversion, and that line is skipped.
        bool minutesOK = false;
        bool secondsOK = false;
        const qint64 minutes = time[0].toLongLong(&minutesOK);
        const qint64 seconds = time[1].toLongLong(&secondsOK);
        if (!minutesOK || !secondsOK)
            continue;
        // In floating point: a stored text's minutes times 60 may not fit
        // a 64-bit count.
        const float start = float(double(minutes) * 60.0 + double(seconds));
        segments.append({match.captured(2), match.captured(3), start, start});
    }
    return segments;
}

QTextDocumentFragment TranscriptionMerger::attributedText(const QList<TaggedSegment>& segments, double fontSize)
{
    QTextDocument document;
    // Built once and copied out: no undo history to keep.
    document.setUndoRedoEnabled(false);
    QTextCursor cursor(&document);
    insertAttributedText(cursor, segments, fontSize);
    // The fragment keeps its own copy of the content, so it can outlive the local document.
    return QTextDocumentFragment(&document);
}

void TranscriptionMerger::insertAttributedText(QTextCursor& cursor, const QList<TaggedSegment>& segments,
                                               double fontSize)
{
    // Leaving here keeps the format of the cursor's paragraph untouched when there is nothing to
    // insert.
    if (segments.isEmpty())
        return;

    QTextBlockFormat paragraph;
    paragraph.setBottomMargin(6);

    QTextCharFormat timeStyle;
    QFont timeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // One pixel below the text size, rounded, and held at 1 or more because Qt does not accept a
    // pixel size of zero or less.
    timeFont.setPixelSize(std::max(1, int(std::lround(fontSize - 1))));
    timeFont.setWeight(QFont::Normal);
    timeStyle.setFont(timeFont);
    timeStyle.setForeground(SystemColors::secondaryLabel());

    QTextCharFormat speakerStyle;
    speakerStyle.setFont(ClipboardViewFonts::system(fontSize, QFont::DemiBold));
    QTextCharFormat textStyle;
    textStyle.setFont(ClipboardViewFonts::system(fontSize));
    textStyle.setForeground(SystemColors::label());

    // Segments carry a speaker name but no track, so the colour is chosen by comparing that name
    // with the label set now. A speaker stored under an earlier microphone label gets the other
    // colour.
    const QString mic = micLabel();
    // One edit: the cursor then lays out no line after each insertion.
    cursor.beginEditBlock();
    // The first segment goes into the paragraph the cursor is already in, and only later ones add
    // a block, so no empty paragraph comes before the conversation.
    cursor.setBlockFormat(paragraph);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const TaggedSegment& segment = segments[i];
        if (i > 0)
            cursor.insertBlock(paragraph, QTextCharFormat());
        cursor.insertText(u'[' + formatTimestamp(segment.start) + QStringLiteral("] "), timeStyle);
        speakerStyle.setForeground(segment.speaker == mic ? SystemColors::systemBlue() : SystemColors::systemGreen());
        cursor.insertText(segment.speaker + QStringLiteral(": "), speakerStyle);
        cursor.insertText(segment.text, textStyle);
    }
    cursor.endEditBlock();
}
