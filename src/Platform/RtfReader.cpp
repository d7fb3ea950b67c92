/*
 * Extracts the plain text of an RTF document in one pass over its bytes. Parser::run() tracks the
 * nested groups and hands backslash sequences to controlSequence() and controlWord(), other bytes
 * to textByte(). Bytes collect in m_pending until flush() decodes them with the current code page,
 * whereas characters named by a control word go through text(), which flushes first to keep the
 * order. Broken input, such as a group that never closes, gives no result rather than partial
 * text.
 */
#include "RtfReader.h"

#include <QStringDecoder>
#include <QStringList>
#include <cctype>
#include <memory>
#include <vector>

namespace {

// Destinations whose text is not part of the document's text.
const QStringList skippedDestinations{
    QStringLiteral("fonttbl"), QStringLiteral("colortbl"), QStringLiteral("stylesheet"),
    QStringLiteral("info"),    QStringLiteral("pict"),
};

constexpr int maxControlWordLength = 32;
constexpr int maxParameterDigits = 10;

// Returns a usable decoder for whatever number the document names: an unknown page falls back to
// windows-1252, and that to Latin-1 where Qt does not offer it.
std::unique_ptr<QStringDecoder> decoderForCodePage(int codePage)
{
    std::unique_ptr<QStringDecoder> decoder;
    if (codePage == 65001)
        decoder = std::make_unique<QStringDecoder>(QStringDecoder::Utf8);
    else if (codePage > 0)
        decoder = std::make_unique<QStringDecoder>(QByteArray("windows-" + QByteArray::number(codePage)));
    if (!decoder || !decoder->isValid())
        decoder = std::make_unique<QStringDecoder>("windows-1252");
    if (!decoder->isValid())
        decoder = std::make_unique<QStringDecoder>(QStringDecoder::Latin1);
    return decoder;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Parser {
public:
    // Only a reference to the input is kept, so the bytes must outlive the parser. Windows-1252
    // applies until the document names another page.
    explicit Parser(const QByteArray& input) : m_in(input), m_decoder(decoderForCodePage(1252)) {}

    std::optional<QString> run()
    {
        qsizetype pos = 0;
        while (pos < m_in.size() && std::isspace(static_cast<unsigned char>(m_in[pos])))
            ++pos;
        // This check guarantees that the loop opens a group first, so group() has one to return
        // whenever text or a control word is handled.
        if (!m_in.mid(pos, 5).startsWith("{\\rtf"))
            return std::nullopt;
        m_pos = pos;
        while (m_pos < m_in.size()) {
            const char c = m_in[m_pos];
            if (c == '{') {
                ++m_pos;
                // A new group starts as a copy of the one around it, so skipping and the fallback
                // count are inherited, and the closing brace restores the outer values.
                m_groups.push_back(m_groups.empty() ? Group{} : m_groups.back());
                m_fallbackToSkip = 0;
            } else if (c == '}') {
                ++m_pos;
                if (m_groups.empty())
                    return std::nullopt;
                m_groups.pop_back();
                // Fallback text does not reach across a brace; what is left of the count is
                // dropped.
                m_fallbackToSkip = 0;
                if (m_groups.empty()) {
                    // The outermost group has closed: this is the end of the document, and
                    // anything after it is ignored.
                    flush();
                    return m_out;
                }
            } else if (c == '\\') {
                if (!controlSequence())
                    return std::nullopt;
            } else if (c == '\r' || c == '\n' || c == '\0') {
                // Bare line breaks only wrap the source and are not text; a break in the text
                // comes as a control word or an escaped newline.
                ++m_pos;
            } else {
                ++m_pos;
                textByte(c);
            }
        }
        // The document's group never closed.
        return std::nullopt;
    }

private:
    struct Group {
        bool skip = false;
        int fallbackCount = 1;
    };

    Group& group() { return m_groups.back(); }

    // One character of fallback text after \uN is skipped per call.
    bool consumeFallback()
    {
        if (m_fallbackToSkip <= 0)
            return false;
        --m_fallbackToSkip;
        return true;
    }

    void textByte(char byte)
    {
        if (consumeFallback() || group().skip)
            return;
        m_pending.append(byte);
    }

    void text(const QString& s)
    {
        if (group().skip)
            return;
        flush();
        m_out += s;
    }

    // Decodes the collected bytes together, so a character of several bytes stays whole even when
    // each byte was written as its own escape.
    void flush()
    {
        if (m_pending.isEmpty())
            return;
        m_out += (*m_decoder)(m_pending);
        m_pending.clear();
    }

    bool controlSequence()
    {
        ++m_pos; // the backslash
        if (m_pos >= m_in.size())
            return false;
        const char c = m_in[m_pos];
        if (std::isalpha(static_cast<unsigned char>(c)))
            return controlWord();
        ++m_pos;
        switch (c) {
        case '\'': {
            if (m_pos + 2 > m_in.size())
                return false;
            const int high = hexValue(m_in[m_pos]);
            const int low = hexValue(m_in[m_pos + 1]);
            if (high < 0 || low < 0)
                return false;
            m_pos += 2;
            // \'e9 gives 14 * 16 + 9 = 233, which is é in windows-1252. It goes through
            // textByte(), so it can also serve as one fallback character.
            textByte(char(high * 16 + low));
            return true;
        }
        case '\\':
        case '{':
        case '}':
            textByte(c);
            return true;
        case '*':
            // Marks a destination a reader may ignore if it does not know it; here the rest of the
            // group is skipped whatever word follows.
            group().skip = true;
            return true;
        default:
            break;
        }
        if (consumeFallback())
            return true;
        switch (c) {
        case '~':
            text(QString(QChar(0x00A0)));
            break;
        case '_':
            text(QString(QChar(0x2011)));
            break;
        case '\n':
        case '\r':
            text(QStringLiteral("\n"));
            break;
        default:
            break; // \- optional hyphen, \| and \: index marks, unknown symbols
        }
        return true;
    }

    bool controlWord()
    {
        const qsizetype nameStart = m_pos;
        while (m_pos < m_in.size() && std::isalpha(static_cast<unsigned char>(m_in[m_pos])))
            ++m_pos;
        if (m_pos - nameStart > maxControlWordLength)
            return false;
        const QByteArray name = m_in.mid(nameStart, m_pos - nameStart);

        bool hasParameter = false;
        qint64 parameter = 0;
        qsizetype digitsStart = m_pos;
        bool negative = false;
        if (m_pos + 1 < m_in.size() && m_in[m_pos] == '-' && std::isdigit(static_cast<unsigned char>(m_in[m_pos + 1]))) {
            negative = true;
            digitsStart = ++m_pos;
        }
        while (m_pos < m_in.size() && std::isdigit(static_cast<unsigned char>(m_in[m_pos]))) {
            parameter = parameter * 10 + (m_in[m_pos] - '0');
            ++m_pos;
            // At most ten digits are accepted, so the sum above cannot overflow its 64 bits.
            if (m_pos - digitsStart > maxParameterDigits)
                return false;
        }
        if (m_pos > digitsStart) {
            hasParameter = true;
            if (negative)
                parameter = -parameter;
        }
        // One space belongs to the control word; a second one would be text.
        if (m_pos < m_in.size() && m_in[m_pos] == ' ')
            ++m_pos;
        return handleWord(name, hasParameter, parameter);
    }

    bool handleWord(const QByteArray& name, bool hasParameter, qint64 parameter)
    {
        // Handled before fallback and skipping, because the raw bytes may contain braces or
        // backslashes and must be jumped over in any case.
        if (name == "bin") {
            // Binary data: skipped unread; it is never text.
            if (parameter < 0 || parameter > m_in.size() - m_pos)
                return false;
            m_pos += parameter;
            consumeFallback();
            return true;
        }
        // A whole control word counts as one fallback character and then has no effect.
        if (consumeFallback())
            return true;
        if (skippedDestinations.contains(QString::fromLatin1(name))) {
            group().skip = true;
            return true;
        }
        if (group().skip)
            return true;
        if (name == "ansicpg" && hasParameter) {
            // Bytes collected so far belong to the old code page and are decoded before it
            // changes.
            flush();
            m_decoder = decoderForCodePage(int(parameter));
        } else if (name == "uc" && hasParameter && parameter >= 0) {
            group().fallbackCount = int(parameter);
        } else if (name == "u" && hasParameter) {
            // RTF writes the parameter as a signed 16-bit number: -10179 becomes 55357, the high
            // surrogate 0xD83D.
            qint64 code = parameter < 0 ? parameter + 65536 : parameter;
            // UTF-16 units as written, so that a pair of \u surrogates joins.
            if (code >= 0 && code <= 0xFFFF) {
                text(QString(QChar(char16_t(code))));
            } else if (code <= 0x10FFFF) {
                const char32_t ucs4 = char32_t(code);
                text(QString::fromUcs4(&ucs4, 1));
            }
            m_fallbackToSkip = group().fallbackCount;
        } else if (name == "par" || name == "line" || name == "sect" || name == "page") {
            text(QStringLiteral("\n"));
        } else if (name == "tab") {
            text(QStringLiteral("\t"));
        } else if (name == "emdash") {
            text(QString(QChar(0x2014)));
        } else if (name == "endash") {
            text(QString(QChar(0x2013)));
        } else if (name == "bullet") {
            text(QString(QChar(0x2022)));
        } else if (name == "lquote") {
            text(QString(QChar(0x2018)));
        } else if (name == "rquote") {
            text(QString(QChar(0x2019)));
        } else if (name == "ldblquote") {
            text(QString(QChar(0x201C)));
        } else if (name == "rdblquote") {
            text(QString(QChar(0x201D)));
        }
        return true;
    }

    const QByteArray& m_in;
    qsizetype m_pos = 0;
    std::vector<Group> m_groups;
    int m_fallbackToSkip = 0;
    std::unique_ptr<QStringDecoder> m_decoder;
    QByteArray m_pending;
    QString m_out;
};

} // namespace

std::optional<QString> RtfReader::plainText(const QByteArray& rtf)
{
    return Parser(rtf).run();
}
