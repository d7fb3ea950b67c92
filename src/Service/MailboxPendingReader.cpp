/*
 * Scans a mailbox answer byte by byte as its pieces arrive and keeps the envelopes in a temporary
 * file instead of holding them all in memory. feed() runs a JSON state machine; the depth of
 * m_containers, with a few flags, tells the top object (1), the "results" array (2) and an
 * envelope (3 and deeper) apart. A finished envelope becomes a frame of the spool until the
 * spool's cap is reached. The order of calls is feed() until it returns false or the bytes run
 * out, then finish(), then next() until it gives nothing.
 */
#include "MailboxPendingReader.h"

#include "Database/JSONFieldReader.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Longer keys are none of the ones read here; longer numbers are no cursor.
constexpr size_t kKeyBytes = 16;
// Also the length at which wholeNumberOf refuses: bytes past it are not collected, so a text of 64
// bytes may be an incomplete one.
constexpr size_t kNumberBytes = 64;

// The parts of a JSON number, for its grammar.
enum NumberPart : quint8 { sign, zero, integer, dot, fraction, exponentMark, exponentSign, exponent };

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The number's next part with `c`, or nothing when `c` does not continue it.
std::optional<quint8> numberStep(quint8 part, char c)
{
    // -0.5e+3 passes through sign, zero, dot, fraction, exponentMark, exponentSign and exponent. A
    // leading zero takes no digit after it, so in 01 the number ends at 0 and feed() then fails on
    // the 1 for want of a comma or an end.
    const bool digit = isDigit(c);
    const bool mark = c == 'e' || c == 'E';
    switch (part) {
    case sign: return digit ? std::optional<quint8>(c == '0' ? zero : integer) : std::nullopt;
    case zero: return c == '.' ? std::optional<quint8>(dot) : mark ? std::optional<quint8>(exponentMark) : std::nullopt;
    case integer:
        if (digit)
            return integer;
        return c == '.' ? std::optional<quint8>(dot) : mark ? std::optional<quint8>(exponentMark) : std::nullopt;
    case dot: return digit ? std::optional<quint8>(fraction) : std::nullopt;
    case fraction:
        if (digit)
            return fraction;
        return mark ? std::optional<quint8>(exponentMark) : std::nullopt;
    case exponentMark:
        if (c == '+' || c == '-')
            return exponentSign;
        return digit ? std::optional<quint8>(exponent) : std::nullopt;
    case exponentSign:
    case exponent: return digit ? std::optional<quint8>(exponent) : std::nullopt;
    }
    return std::nullopt;
}

bool numberComplete(quint8 part)
{
    return part == zero || part == integer || part == fraction || part == exponent;
}

// A number's text read as Qt reads it: a whole number within 64 bits.
std::optional<qint64> wholeNumberOf(const std::string& text)
{
    if (text.empty() || text.size() >= kNumberBytes)
        return std::nullopt;
    // Qt's documents hold an object or an array at the top, hence the brackets; a text it refuses
    // gives an empty array and fails the size test.
    const QJsonArray array = QJsonDocument::fromJson("[" + QByteArray::fromStdString(text) + "]").array();
    if (array.size() != 1)
        return std::nullopt;
    return JSONFieldReader::wholeNumber(array.first());
}

// The text with what Qt's reader refuses made readable: bytes that are no
// UTF-8 as U+FFFD, as QString reads them, and numbers beyond a double's range
// as null. The text has passed JSON's grammar already.
QByteArray lenientText(const QByteArray& text)
{
    const QByteArray utf8 = QString::fromUtf8(text).toUtf8();
    const qsizetype size = utf8.size();
    const char* data = utf8.constData();
    QByteArray out;
    out.reserve(size);
    qsizetype at = 0;
    while (at < size) {
        qsizetype end = at + 1;
        // Texts are copied whole so that digits in them are not taken for numbers: [1e999,"1e999"]
        // becomes [null,"1e999"]. A backslash skips two bytes, which keeps an escaped quote from
        // ending the text early.
        if (data[at] == '"') {
            while (end < size && data[end] != '"')
                end += data[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, size);
        } else if (data[at] == '-' || isDigit(data[at])) {
            while (end < size
                   && (isDigit(data[end]) || data[end] == '.' || data[end] == 'e' || data[end] == 'E'
                       || data[end] == '+' || data[end] == '-'))
                ++end;
            const QByteArray number(data + at, end - at);
            if (QJsonDocument::fromJson("[" + number + "]").isNull()) {
                out += "null";
                at = end;
                continue;
            }
        }
        out.append(data + at, end - at);
        at = end;
    }
    return out;
}

// The frames of the spool: an envelope's text, or an envelope over the cap.
constexpr char kEnvelopeFrame = 'E';
constexpr char kOversizedFrame = 'S';
// Copied to and from the spool as raw memory, which works because one process both writes and
// reads it; the members must stay plain values. After an envelope's head come `bytes` bytes of
// text. After an oversized one's head comes nothing, and `bytes` is just the length the envelope
// had.
struct FrameHead {
    char kind = 0;
    char hasSeq = 0;
    qint64 seq = 0;
    qint64 bytes = 0;
};

} // namespace

MailboxPendingReader::MailboxPendingReader(qint64 after, qint64 envelopeCap, qint64 spoolCap, qint64 staleScanBytes)
    : m_after(after), m_envelopeCap(envelopeCap),
      // One envelope that fits always fits the spool, so a cut answer
      // always brings at least one.
      m_spoolCap(std::max(spoolCap, envelopeCap + qint64(sizeof(FrameHead)))), m_staleScanBytes(staleScanBytes)
{
}

MailboxPendingReader::~MailboxPendingReader()
{
    // Closing also frees the disk space, as the file has no name left.
    if (m_spool)
        std::fclose(m_spool);
}

bool MailboxPendingReader::fail(const char* what, qint64 at)
{
    m_state = State::failed;
    // The first damage is kept. m_bytesFed counts the pieces before this one, so with 4096 bytes
    // fed and `at` 10 the text says byte 4106.
    if (!m_damage)
        m_damage = QStringLiteral("%1 at byte %2").arg(QLatin1String(what)).arg(m_bytesFed + at);
    return false;
}

void MailboxPendingReader::keyByte(char c)
{
    if (m_captureKey && m_key.size() < kKeyBytes)
        m_key.push_back(c);
}

bool MailboxPendingReader::stopsAtCut() const
{
    // Without a scan bound, or with a true "cursor_stale" already seen, there is nothing to look
    // for past the cut.
    return m_staleScanBytes <= 0 || m_sawStale || m_bytesFed - m_cutAt > m_staleScanBytes;
}

bool MailboxPendingReader::feed(QByteArrayView bytes)
{
    // False means that no more bytes are wanted, which is not always damage: a cut, a spool
    // failure and bytes after a whole answer end the feeding too.
    if (m_state == State::failed || (m_cutShort && stopsAtCut()) || m_spoolFailure || m_trailingBytes || m_finished)
        return false;
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    // An envelope begun in an earlier piece goes on at this piece's first byte.
    m_captureFrom = 0;
    qsizetype i = 0;
    // A byte-order mark before the answer, perhaps split between pieces.
    static constexpr char kMark[] = "\xEF\xBB\xBF";
    // m_markAt is the count of mark bytes matched so far, or -1 once the question is settled. A
    // first byte other than EF settles it without being consumed; a mismatch after EF is damage,
    // since JSON cannot start with that byte.
    while (m_markAt >= 0 && i < size) {
        if (data[i] == kMark[m_markAt]) {
            ++i;
            m_markAt = m_markAt == 2 ? -1 : m_markAt + 1;
        } else if (m_markAt == 0) {
            m_markAt = -1;
        } else {
            return fail("a broken byte-order mark", i);
        }
    }
    // A position in the answer is m_bytesFed + i, as m_bytesFed is not raised while the piece is
    // being read. With 4000 bytes fed before, a cut at 4100 and a bound of 500, the scan ends at i
    // = 601.
    while (i < size) {
        // A scan past the cut ends at its bound, wherever that falls.
        if (m_cutShort && m_bytesFed + i - m_cutAt > m_staleScanBytes)
            return false;
        const char c = data[i];
        switch (m_state) {
        case State::string: {
            // The plain run up to a quote, a backslash or a control byte.
            qsizetype end = i;
            while (end < size) {
                const auto byte = static_cast<unsigned char>(data[end]);
                if (byte == '"' || byte == '\\' || byte < 0x20)
                    break;
                ++end;
            }
            // Collecting stops at 16 bytes; the longest key looked for has 12, so a shortened key
            // cannot match one by chance.
            if (m_captureKey)
                for (qsizetype k = i; k < end && m_key.size() < kKeyBytes; ++k)
                    m_key.push_back(data[k]);
            i = end;
            if (i == size)
                break;
            const auto byte = static_cast<unsigned char>(data[i]);
            ++i;
            if (byte < 0x20) {
                // Within an envelope it is the envelope's alone: Qt's reader
                // takes it or not when the envelope is read.
                if (!m_inElement)
                    return fail("a control byte in a text", i - 1);
                break;
            }
            if (byte == '\\') {
                m_state = State::stringEscape;
            } else if (m_stringIsKey) {
                keyEnded();
            } else {
                valueEnded();
            }
            break;
        }
        case State::stringEscape:
            ++i;
            switch (c) {
            case '"':
            case '\\':
            case '/': keyByte(c); break;
            case 'b': keyByte('\b'); break;
            case 'f': keyByte('\f'); break;
            case 'n': keyByte('\n'); break;
            case 'r': keyByte('\r'); break;
            case 't': keyByte('\t'); break;
            case 'u':
                m_hexLeft = 4;
                m_hexValue = 0;
                m_state = State::stringHex;
                continue;
            default: return fail("a broken escape in a text", i - 1);
            }
            m_state = State::string;
            break;
        case State::stringHex: {
            const int digit = hexDigit(c);
            if (digit < 0)
                return fail("a broken escape in a text", i);
            ++i;
            m_hexValue = char16_t(m_hexValue * 16 + digit);
            if (--m_hexLeft == 0) {
                // Only ASCII keys are looked for.
                keyByte(m_hexValue < 0x80 ? char(m_hexValue) : '\xff');
                m_state = State::string;
            }
            break;
        }
        case State::number:
            if (const std::optional<quint8> part = numberStep(m_numberPart, c)) {
                m_numberPart = *part;
                if (m_numberFor != NumberFor::none && m_number.size() < kNumberBytes)
                    m_number.push_back(c);
                ++i;
            } else if (numberComplete(m_numberPart)) {
                // A number has no closing byte of its own, so only the byte after it shows that it
                // is over. In a whole answer one has to follow, because the top value must be an
                // object.
                endNumber(); // `c` is read again after it
            } else {
                return fail("a broken number", i);
            }
            break;
        case State::literal:
            if (c != m_literal[m_literalAt])
                return fail("a broken literal", i);
            ++i;
            if (m_literal[++m_literalAt] == 0)
                valueEnded();
            break;
        case State::failed: return false;
        case State::done:
            if (!isSpace(c)) {
                // The answer came whole; what follows it is no part of it.
                m_trailingBytes = true;
                m_bytesFed += i;
                return false;
            }
            ++i;
            break;
        default:
            if (isSpace(c)) {
                ++i;
                break;
            }
            switch (m_state) {
            case State::valueOrArrayEnd:
                // Only a freshly opened array may close here. After a comma the state is
                // State::value, so [1,] is refused.
                if (c == ']') {
                    if (!closeContainer(c, i, data))
                        return false;
                    ++i;
                    break;
                }
                [[fallthrough]];
            case State::value:
                if (!startValue(c, i, data))
                    return false;
                ++i;
                break;
            case State::keyOrObjectEnd:
                if (c == '}') {
                    if (!closeContainer(c, i, data))
                        return false;
                    ++i;
                    break;
                }
                [[fallthrough]];
            case State::key: {
                if (c != '"')
                    return fail("no key where one belongs", i);
                const size_t depth = m_containers.size();
                m_stringIsKey = true;
                // Only keys of the top object and of an envelope itself matter; a "seq" nested
                // deeper, in a payload for instance, is not collected.
                m_captureKey = depth == 1 || (depth == 3 && m_inElement);
                m_key.clear();
                m_state = State::string;
                ++i;
                break;
            }
            case State::colon:
                if (c != ':')
                    return fail("no colon after a key", i);
                m_state = State::value;
                ++i;
                break;
            case State::afterValue:
                if (c == ',') {
                    m_state = m_containers.back() ? State::key : State::value;
                    ++i;
                } else if (c == '}' || c == ']') {
                    if (!closeContainer(c, i, data))
                        return false;
                    ++i;
                } else {
                    return fail("no comma or end after a value", i);
                }
                break;
            default: return fail("an unexpected byte", i);
            }
        }
    }
    // The envelope is still open at the end of the piece, so this part of it is saved before the
    // caller's bytes may go away.
    if (m_inElement)
        capture(data + m_captureFrom, size - m_captureFrom);
    m_bytesFed += size;
    // An envelope over the envelope cap may still end and be recorded by its size; one that is
    // still open past the spool cap is given up as damage. m_damage is set first because fail()
    // keeps a text that is already there.
    if (m_inElement && m_elementBytes > m_spoolCap) {
        if (!m_damage)
            m_damage = QStringLiteral("an envelope goes on past %1 bytes").arg(m_spoolCap);
        return fail("", 0);
    }
    return true;
}

bool MailboxPendingReader::startValue(char c, qsizetype at, const char* data)
{
    Q_UNUSED(data);
    const size_t depth = m_containers.size();
    const bool numberStart = c == '-' || isDigit(c);
    if (!numberStart && c != '{' && c != '[' && c != '"' && c != 't' && c != 'f' && c != 'n')
        return fail("an unexpected byte", at);
    // Cleared for each value, so that just a number directly under a wanted key is collected.
    m_numberFor = NumberFor::none;
    if (depth == 0) {
        if (c != '{')
            return fail("no object", at);
    } else if (depth == 1) {
        switch (m_topKey) {
        case TopKey::results:
            // Past a cut the spool is the answer: a later "results" is only scanned.
            if (!m_cutShort) {
                resetResults();
                m_resultsPresent = c == '[';
            }
            break;
        case TopKey::nextAfter:
            // Cleared even for a value that is no number: the last "next_after" wins, and 5
            // followed by null leaves none.
            m_nextAfter.reset();
            if (numberStart)
                m_numberFor = NumberFor::nextAfter;
            break;
        case TopKey::cursorStale:
            m_cursorStale = c == 't';
            // A later key would replace it: only a true one, wherever it
            // stands, lets an answer cut short be read as stale.
            m_sawStale = m_sawStale || c == 't';
            if (m_cutShort && m_sawStale)
                return false; // what the scan past the cut looked for
            break;
        case TopKey::other: break;
        }
    } else if (depth == 2 && m_resultsOpen && !m_cutShort) {
        if (c == '{') {
            // Copying starts at the opening brace. Resetting the seq below keeps an envelope
            // without one from taking over its predecessor's.
            m_inElement = true;
            m_captureFrom = at;
            m_element.clear();
            m_elementBytes = 0;
            m_elementOversized = false;
            m_elementSeq.reset();
            m_elementKeyIsSeq = false;
        } else {
            // One element that is no object makes the whole list unusable in settleRecords().
            m_resultsAllObjects = false;
        }
    } else if (depth == 3 && m_inElement && m_elementKeyIsSeq) {
        m_elementSeq.reset();
        if (numberStart)
            m_numberFor = NumberFor::seq;
    }

    switch (c) {
    case '{':
    case '[':
        // An envelope's own depth is Qt's reader's to judge, when it is read.
        if (depth >= size_t(maxDepth) && !m_inElement)
            return fail("nesting past the limit", at);
        m_containers.push_back(c == '{');
        // `depth` was read before the push, so 1 here means the array standing directly under
        // "results".
        if (depth == 1 && m_topKey == TopKey::results && c == '[' && !m_cutShort)
            m_resultsOpen = true;
        m_state = c == '{' ? State::keyOrObjectEnd : State::valueOrArrayEnd;
        return true;
    case '"':
        m_stringIsKey = false;
        // Value texts pass through the same string states as keys, so key collecting is turned off
        // for them.
        m_captureKey = false;
        m_state = State::string;
        return true;
    case 't':
    case 'f':
    case 'n':
        m_literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        m_literalAt = 1;
        m_state = State::literal;
        return true;
    default:
        m_number.assign(1, c);
        m_numberPart = c == '-' ? sign : c == '0' ? zero : integer;
        m_state = State::number;
        return true;
    }
}

bool MailboxPendingReader::closeContainer(char c, qsizetype at, const char* data)
{
    if (m_containers.empty() || (c == '}') != m_containers.back())
        return fail("a mismatched close", at);
    m_containers.pop_back();
    const size_t depth = m_containers.size();
    if (depth == 2 && m_inElement) {
        // at + 1 takes in the closing brace. m_inElement is cleared afterwards so that feed() does
        // not save these bytes again at the end of the piece.
        capture(data + m_captureFrom, at + 1 - m_captureFrom);
        m_inElement = false;
        if (!elementEnded(m_bytesFed + at + 1))
            return false;
    } else if (depth == 1 && m_resultsOpen) {
        m_resultsOpen = false;
    }
    valueEnded();
    return true;
}

void MailboxPendingReader::valueEnded()
{
    m_state = m_containers.empty() ? State::done : State::afterValue;
}

void MailboxPendingReader::endNumber()
{
    if (m_numberFor == NumberFor::nextAfter)
        m_nextAfter = wholeNumberOf(m_number);
    else if (m_numberFor == NumberFor::seq)
        m_elementSeq = wholeNumberOf(m_number);
    m_numberFor = NumberFor::none;
    valueEnded();
}

void MailboxPendingReader::keyEnded()
{
    const size_t depth = m_containers.size();
    if (depth == 1) {
        // Stays set until the next key of the top object; startValue() also tests the depth, so
        // values nested further in are not taken for this key's.
        m_topKey = m_key == "results"      ? TopKey::results
                   : m_key == "next_after" ? TopKey::nextAfter
                   : m_key == "cursor_stale" ? TopKey::cursorStale
                                             : TopKey::other;
    } else if (depth == 3 && m_inElement) {
        m_elementKeyIsSeq = m_key == "seq";
    }
    m_captureKey = false;
    m_state = State::colon;
}

void MailboxPendingReader::capture(const char* from, qsizetype length)
{
    if (length <= 0)
        return;
    // Counting goes on after the text is dropped, because an oversized envelope is reported with
    // its full length. With a cap of 1000, 900 bytes held and 200 more arriving, the 900 are freed
    // and the count stands at 1100; an envelope of exactly 1000 bytes is kept.
    m_elementBytes += length;
    if (m_elementOversized)
        return;
    if (m_element.size() + length > m_envelopeCap) {
        // Dropped here: what is left of it is only scanned for its seq.
        m_elementOversized = true;
        m_element = QByteArray();
        return;
    }
    m_element.append(from, length);
}

bool MailboxPendingReader::elementEnded(qint64 endsAt)
{
    FrameHead head;
    QByteArray body;
    head.hasSeq = m_elementSeq.has_value();
    head.seq = m_elementSeq.value_or(0);
    if (m_elementOversized) {
        head.kind = kOversizedFrame;
        head.bytes = m_elementBytes;
    } else {
        head.kind = kEnvelopeFrame;
        head.bytes = m_element.size();
        body = std::exchange(m_element, QByteArray());
        // With a spool cap of 1000, 700 bytes used and a 24-byte head, an envelope of 276 bytes
        // just fits and one of 277 makes the cut. It is not written, and startValue() opens no
        // further envelope after it, so the spool holds an unbroken beginning of the list.
        if (m_spoolBytes + qint64(sizeof head) + head.bytes > m_spoolCap) {
            m_cutShort = true;
            m_cutAt = endsAt;
            return !stopsAtCut();
        }
    }
    if (!writeFrame(QByteArray(reinterpret_cast<const char*>(&head), sizeof head), body))
        return false;
    ++m_frames;
    return true;
}

bool MailboxPendingReader::writeFrame(const QByteArray& head, const QByteArray& body)
{
    // The file is made with the first frame, so an answer without envelopes creates none.
    if (!m_spool) {
        QByteArray path = QFile::encodeName(QDir::tempPath() + QStringLiteral("/zephraxis-mail-XXXXXX"));
        const int descriptor = ::mkstemp(path.data());
        if (descriptor < 0)
            return spoolError();
        // Unnamed from here on: nothing stays behind, whatever ends the process.
        ::unlink(path.constData());
        m_spool = ::fdopen(descriptor, "w+b");
        if (!m_spool) {
            ::close(descriptor);
            return spoolError();
        }
    }
    if (std::fwrite(head.constData(), 1, size_t(head.size()), m_spool) != size_t(head.size())
        || (!body.isEmpty() && std::fwrite(body.constData(), 1, size_t(body.size()), m_spool) != size_t(body.size())))
        return spoolError();
    m_spoolBytes += head.size() + body.size();
    return true;
}

bool MailboxPendingReader::spoolError()
{
    // Kept apart from m_damage, which speaks of the answer itself. Once this is set, feed() takes
    // no more bytes and settleRecords() withholds the records.
    m_spoolFailure = QStringLiteral("The mailbox answer could not be kept in the temporary folder %1: %2")
                         .arg(QDir::tempPath(), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

void MailboxPendingReader::resetResults()
{
    // A later "results" replaces an earlier one.
    m_resultsPresent = false;
    m_resultsAllObjects = true;
    m_frames = 0;
    m_spoolBytes = 0;
    if (m_spool) {
        // Buffered bytes have to go out before the file is emptied, or a later flush would write
        // old frames into it.
        std::fflush(m_spool);
        if (::ftruncate(::fileno(m_spool), 0) != 0) {
            spoolError();
            return;
        }
        // ftruncate leaves the position where it was; writing on from there would put a gap of
        // zero bytes before the new frames.
        std::rewind(m_spool);
    }
}

void MailboxPendingReader::settleRecords()
{
    if (m_recordsSettled)
        return;
    m_recordsSettled = true;
    m_resultsUsable = !m_spoolFailure && m_resultsPresent && m_resultsAllObjects;
}

void MailboxPendingReader::finish(const std::optional<QString>& brokeOff)
{
    if (m_finished)
        return;
    m_finished = true;
    m_element = QByteArray();
    settleRecords();
    if (m_spoolFailure) {
        return;
    } else if (m_cutShort) {
        // "next_after" speaks for the whole answer, so it cannot stand for a spool that holds only
        // its beginning.
        m_nextAfter.reset();
        // A true flag before the cut or in the scan after it is taken as
        // stale; an answer scanned to its end says what its last flag says.
        m_cursorStaleKnown = m_sawStale || m_state == State::done;
        if (m_sawStale)
            m_cursorStale = true;
    } else if (m_state != State::done) {
        // Broken, ended early or no object: the envelopes that came whole
        // before the damage, and nothing of what would follow it.
        if (!m_damage) {
            // Damage found by fail() takes precedence; `brokeOff` explains just an answer that was
            // sound as far as it came. An answer that came whole or was cut short makes no use of
            // it.
            m_brokeOff = brokeOff.has_value();
            m_damage = brokeOff ? QStringLiteral("%1, after %2 bytes").arg(*brokeOff).arg(m_bytesFed)
                                : QStringLiteral("it ended early, after %1 bytes").arg(m_bytesFed);
        }
        m_nextAfter.reset();
        m_cursorStale.reset();
        m_cursorStaleKnown = false;
    }
}

std::optional<MailboxPendingRecord> MailboxPendingReader::next()
{
    if (!m_recordsSettled || !m_resultsUsable || m_framesRead >= m_frames || !m_spool)
        return std::nullopt;
    if (!m_reading) {
        // A C stream must be flushed or repositioned between writing and reading, and the frames
        // are read from the first one on.
        std::fflush(m_spool);
        std::rewind(m_spool);
        m_reading = true;
    }
    FrameHead head;
    if (std::fread(&head, 1, sizeof head, m_spool) != sizeof head) {
        // A short read ends the records for good: without a whole head the start of the next frame
        // is unknown.
        m_framesRead = m_frames;
        return std::nullopt;
    }
    ++m_framesRead;
    MailboxPendingRecord record;
    record.bytes = head.bytes;
    if (head.hasSeq)
        record.seq = head.seq;
    if (head.kind == kOversizedFrame) {
        record.oversized = true;
        return record;
    }
    QByteArray text(head.bytes, Qt::Uninitialized);
    if (std::fread(text.data(), 1, size_t(head.bytes), m_spool) != size_t(head.bytes)) {
        m_framesRead = m_frames;
        return std::nullopt;
    }
    // Checked for its grammar already; what Qt still refuses is read again
    // leniently.
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        document = QJsonDocument::fromJson(lenientText(text), &error);
        record.readLeniently = error.error == QJsonParseError::NoError;
        record.unreadable = !record.readLeniently;
    }
    // An empty object when neither reading worked; the record's size, and its seq if it had one,
    // are set all the same.
    record.envelope = document.object();
    return record;
}
