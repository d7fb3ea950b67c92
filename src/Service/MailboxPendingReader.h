#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// One envelope of a pending answer, as the pull takes it: the envelope's
// object, or, for one whose text alone is over the cap on one envelope, only
// its "seq" (when that is a whole number) and its size.
//
// Qt's reader refuses some texts that JSON allows or that a relay passes on:
// bytes that are no UTF-8, and numbers beyond a double's range (1e-400,
// 1e400). Such an envelope is read again with those bytes as U+FFFD and those
// numbers as null (`readLeniently`); one that still does not read is
// `unreadable`, known like one over the cap by its seq and size.
struct MailboxPendingRecord {
    QJsonObject envelope;
    bool oversized = false;
    bool readLeniently = false;
    bool unreadable = false;
    // The envelope's "seq" as the reader saw it, when a whole number: all
    // that is known of one oversized or unreadable.
    std::optional<qint64> seq;
    qint64 bytes = 0;
};

// Reads the answer to a pending fetch ({"results": [...], "next_after",
// "cursor_stale"}) as it arrives, one envelope at a time, so that the answer
// as a whole may be far larger than what is held in memory: the relay hands
// every envelope after the cursor in one answer.
//
// Every byte is checked against JSON's grammar, without recursion and with
// at most `maxDepth` levels; only the text of one envelope (up to
// `envelopeCap` bytes), a few short keys and numbers are held. An envelope
// over the cap is dropped as it passes it and known afterwards by its own
// "seq", wherever that stands in its object. Envelopes that fit go to a
// spool file (unnamed, in the temporary folder) until the answer ends; when
// the spool would pass `spoolCap` the reader stops there: the envelopes
// read whole so far are the answer, marked cut short. A relay may write
// "cursor_stale" after "results", or twice: with `staleScanBytes`, a reader
// cut short goes on through at most that many more bytes, keeping nothing,
// until a true flag shows or the answer ends. An envelope over the cap is
// scanned through at most `spoolCap` bytes: one still open then ends the
// reading as damage does. An answer that breaks the grammar, ends early or
// is no object, or whose transfer breaks off before its end, is `damaged`:
// the envelopes that came whole before the damage are kept, nothing after it
// is known. What leaves an envelope's end plain (however deep it nests, a
// control byte in a text) is left to Qt's reader when the envelope is read:
// at most that envelope is unreadable, never the answer. Bytes after the
// answer's object end the reading there: the answer came whole. A UTF-8
// byte-order mark before the answer is passed over, as Qt's reader does.
// Later keys of the same name replace earlier ones, as Qt's reader does.
class MailboxPendingReader {
public:
    static constexpr int maxDepth = 1024;

    MailboxPendingReader(qint64 after, qint64 envelopeCap, qint64 spoolCap, qint64 staleScanBytes = 0);
    ~MailboxPendingReader();
    MailboxPendingReader(const MailboxPendingReader&) = delete;
    MailboxPendingReader& operator=(const MailboxPendingReader&) = delete;

    // The next bytes of the body. False once nothing more is wanted: the
    // spool is full (and the stale flag known or not looked for past it),
    // the body broke the grammar or the spool failed.
    bool feed(QByteArrayView bytes);
    // The body ended, whole or not (after a cut, a transfer that broke
    // leaves only the stale flag unknown). Then the answer below reads.
    // `brokeOff`: the transfer failed so (reset, closed, timed out), after
    // the bytes fed so far; an answer not yet whole is then damaged by it.
    void finish(const std::optional<QString>& brokeOff = std::nullopt);
    // Once cut short, the records (recordCount(), next()) may be read on
    // another thread while the bytes after the cut are still fed: nothing
    // after the cut changes them. finish() settles them too.
    void settleRecords();

    // The spool could not be written (the disk is full): the answer is lost.
    std::optional<QString> spoolFailure() const { return m_spoolFailure; }
    // The envelopes in the relay's order (none when "results" is missing,
    // not an array or holds anything but objects), "next_after" when it is
    // a whole number else the `after` asked with, "cursor_stale" when it is
    // a Boolean else false.
    qsizetype recordCount() const { return m_resultsUsable ? m_frames : 0; }
    qint64 nextAfter() const { return m_nextAfter.value_or(m_after); }
    bool cursorStale() const { return m_cursorStale.value_or(false); }
    // False when the answer was cut before "cursor_stale" and what followed
    // (up to `staleScanBytes`) did not show it: the relay may have called
    // the cursor stale.
    bool cursorStaleKnown() const { return m_cursorStaleKnown; }
    // The spool's cap ended the body early; next_after is then unknown, and
    // the records are those read whole before the cut.
    bool cutShort() const { return m_cutShort; }
    // What made the answer unreadable from some byte on, when something did
    // before any cut; next_after and cursor_stale are then unknown, and the
    // records are those read whole before it.
    std::optional<QString> damage() const { return m_cutShort ? std::nullopt : m_damage; }
    // The damage is the transfer's breaking off, not the bytes' grammar.
    bool brokeOff() const { return damage() && m_brokeOff; }
    // Bytes of the body fed so far.
    qint64 bytesFed() const { return m_bytesFed; }
    // Bytes followed the answer's object; they were not read.
    bool trailingBytes() const { return m_trailingBytes; }
    // The records, one per call, in order; nothing after the last.
    std::optional<MailboxPendingRecord> next();

private:
    enum class State : quint8 {
        value,            // a value must come
        valueOrArrayEnd,  // just after "["
        keyOrObjectEnd,   // just after "{"
        key,              // after "," in an object
        colon,
        afterValue,       // "," or the container's end
        string,
        stringEscape,
        stringHex,
        number,
        literal,
        done,
        failed,
    };
    enum class TopKey : quint8 { other, results, nextAfter, cursorStale };

    // `at`: the byte of the piece being read where the damage shows.
    bool fail(const char* what, qsizetype at);
    bool startValue(char c, qsizetype at, const char* data);
    bool closeContainer(char c, qsizetype at, const char* data);
    void valueEnded();
    void endNumber();
    void keyEnded();
    void keyByte(char c);
    void capture(const char* from, qsizetype length);
    // `endsAt`: the answer's bytes up to the envelope's end.
    bool elementEnded(qint64 endsAt);
    void resetResults();
    bool writeFrame(const QByteArray& head, const QByteArray& body);
    bool stopsAtCut() const;
    bool spoolError();

    const qint64 m_after;
    const qint64 m_envelopeCap;
    const qint64 m_spoolCap;
    const qint64 m_staleScanBytes;

    State m_state = State::value;
    int m_markAt = 0; // bytes of a byte-order mark read; -1 once past it
    std::vector<bool> m_containers; // true for an object; one bit a level, however deep an envelope goes
    bool m_stringIsKey = false;
    int m_hexLeft = 0;
    char16_t m_hexValue = 0;
    quint8 m_numberPart = 0;
    const char* m_literal = nullptr;
    int m_literalAt = 0;

    // Keys of the answer's object and of an envelope's object, decoded and
    // held up to a few bytes (no longer key matters).
    bool m_captureKey = false;
    std::string m_key;
    TopKey m_topKey = TopKey::other;
    bool m_elementKeyIsSeq = false;
    // A number being read where it matters: "next_after" or an envelope's "seq".
    enum class NumberFor : quint8 { none, nextAfter, seq } m_numberFor = NumberFor::none;
    std::string m_number;

    bool m_resultsOpen = false; // inside the "results" array
    bool m_resultsPresent = false;
    bool m_resultsAllObjects = true;
    bool m_resultsUsable = false;
    std::optional<qint64> m_nextAfter;
    std::optional<bool> m_cursorStale;
    bool m_sawStale = false; // a true "cursor_stale" anywhere
    bool m_cursorStaleKnown = true;
    std::optional<QString> m_damage;
    bool m_brokeOff = false;
    bool m_trailingBytes = false;

    // The envelope being read: its text while within the cap.
    bool m_inElement = false;
    qsizetype m_captureFrom = 0;
    QByteArray m_element;
    qint64 m_elementBytes = 0;
    bool m_elementOversized = false;
    std::optional<qint64> m_elementSeq;

    std::FILE* m_spool = nullptr;
    qint64 m_spoolBytes = 0;
    qsizetype m_frames = 0;
    qsizetype m_framesRead = 0;
    bool m_reading = false;
    bool m_cutShort = false;
    qint64 m_bytesFed = 0; // before the piece being read
    qint64 m_cutAt = 0;    // the answer's bytes up to the cut
    bool m_finished = false;
    bool m_recordsSettled = false;
    std::optional<QString> m_spoolFailure;
};
