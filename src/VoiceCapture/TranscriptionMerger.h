#pragma once

#include <QList>
#include <QString>
#include <QTextDocumentFragment>
#include <optional>

class QTextCursor;

// The two transcripts of a call (the microphone track, the user; the system
// track, the other party) made into one speaker-tagged conversation, and the
// text format of such a conversation: one line per speaker turn,
// "[m:ss] speaker: text". Stateless; reads only the two label settings.
class TranscriptionMerger {
public:
    struct TaggedSegment {
        QString speaker;
        QString text; // already cleaned
        float start = 0;
        float end = 0;

        friend bool operator==(const TaggedSegment&, const TaggedSegment&) = default;
    };

    // One timed segment of a recogniser's result.
    struct TimedText {
        QString text;
        float start = 0;
        float end = 0;
    };

    static inline const QString defaultMicLabel = QStringLiteral("Я");
    static inline const QString defaultSystemLabel = QStringLiteral("Собеседник");
    // Speakers' turns closer than this (seconds) are one turn.
    static constexpr float joinGap = 1.5f;

    // The merged conversation in start order: each track's segments cleaned
    // (empty ones dropped), sorted stably (the microphone first at equal
    // starts), and a speaker's neighbouring segments less than joinGap apart
    // joined. Labels not given come from `MicSpeakerLabel` and
    // `SystemSpeakerLabel`, else the defaults. `Result` is any recogniser
    // result with `segments`, each with `text`, `start` and `end`.
    template <typename Results>
    static QList<TaggedSegment> merge(const Results& mic, const Results& system,
                                      const std::optional<QString>& micLabel = std::nullopt,
                                      const std::optional<QString>& systemLabel = std::nullopt)
    {
        return mergeTimed(timedTexts(mic), timedTexts(system), micLabel, systemLabel);
    }
    static QList<TaggedSegment> mergeTimed(const QList<TimedText>& mic, const QList<TimedText>& system,
                                           const std::optional<QString>& micLabel = std::nullopt,
                                           const std::optional<QString>& systemLabel = std::nullopt);

    // Recogniser output without special tokens ("<|…|>") and hallucination
    // markers, trimmed.
    static QString cleanSegmentText(const QString& text);
    // m:ss, seconds truncated. A time that is not finite or below zero
    // reads as 0:00.
    static QString formatTimestamp(float seconds);
    static QString formatLines(const QList<TaggedSegment>& segments);
    // The segments of the lines that are in the format; each ends where it
    // starts.
    static QList<TaggedSegment> parseLines(const QString& text);
    // The conversation styled for the preview at `fontSize` points.
    static QTextDocumentFragment attributedText(const QList<TaggedSegment>& segments, double fontSize);
    // The same styled conversation inserted at the cursor, straight into its
    // document (a preview of 1 MB would spend most of its time copying a
    // fragment).
    static void insertAttributedText(QTextCursor& cursor, const QList<TaggedSegment>& segments, double fontSize);

    // The microphone speaker's label as set (for the preview's colours).
    static QString micLabel();
    static QString systemLabel();

private:
    template <typename Results>
    static QList<TimedText> timedTexts(const Results& results)
    {
        QList<TimedText> texts;
        for (const auto& result : results)
            for (const auto& segment : result.segments)
                texts.append({QString(segment.text), float(segment.start), float(segment.end)});
        return texts;
    }
};
