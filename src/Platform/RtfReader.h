#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Reads the plain text of an RTF document: paragraphs and line breaks become
// line feeds, \tab a tab, \'hh escapes are decoded in the document's code
// page (\ansicpg, Windows-1252 when absent), \uN characters honour the \ucN
// fallback counts, and font, colour and style tables, document info,
// pictures and ignorable destinations ({\* ...}) are left out. Formatting is
// dropped.
class RtfReader {
public:
    RtfReader() = delete;

    // The text, or nothing when the bytes are not an RTF document or do not
    // parse (no {\rtf header, unbalanced groups, a cut-off escape).
    static std::optional<QString> plainText(const QByteArray& rtf);
};
