/*
 * Builds the exception for each way the cloud speech call can fail, with the message shown for it;
 * status and body carry data only for a refused request.
 */
#include "GroqError.h"

#include <QTextBoundaryFinder>

namespace {
// The first `count` user-perceived characters: a cut never splits a
// surrogate pair or an accented letter.
QString firstCharacters(const QString& text, int count)
{
    // With the text "abc" and a count of 200 the fourth step finds no boundary, so the whole text
    // is returned.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (int taken = 0; taken < count; ++taken)
        if (finder.toNextBoundary() < 0)
            return text;
    return text.left(finder.position());
}
} // namespace

GroqError::GroqError(Kind kind, int status, const QString& body) : m_kind(kind), m_status(status), m_body(body)
{
    // Kept as bytes in the object because what() hands out a pointer into them; it needs the three
    // members set above.
    m_what = localizedDescription().toUtf8();
}

GroqError GroqError::requestFailed(int status, const QString& body)
{
    return GroqError(Kind::requestFailed, status, body);
}

GroqError GroqError::missingAPIKey()
{
    return GroqError(Kind::missingAPIKey, 0, {});
}

GroqError GroqError::invalidResponse()
{
    return GroqError(Kind::invalidResponse, 0, {});
}

QString GroqError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::requestFailed:
        return QStringLiteral("Groq API error ") + QString::number(m_status) + QStringLiteral(": ")
               + firstCharacters(m_body, 200);
    case Kind::missingAPIKey:
        return QStringLiteral("Groq API key not set in Voice settings (gear icon)");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid response from Groq");
    }
    return {};
}
