#pragma once

#include "Platform/Pasteboard.h"

// A pasteboard held in memory, for tests and benchmarks that must not touch
// the system clipboard. Another application "copies" to it through `copy`;
// the fields show what the code under test wrote.
class FakePasteboard : public Pasteboard {
public:
    qint64 count = 0;
    std::optional<QString> text;
    QImage picture;
    std::optional<QString> url;
    std::optional<QByteArray> rtf;
    // The file and type of the last picture offered as its file (its
    // picture, made by the offer's decode, is in `picture` as well).
    std::optional<QString> imageFile;
    QString imageFileType;
    // Reads of the text, so a test can tell whether a poll looked at all.
    mutable int reads = 0;

    struct Content {
        std::optional<QString> text;
        QImage picture;
        std::optional<QString> url;
        std::optional<QByteArray> rtf;
    };

    // A new owner with new content: one change.
    void copy(const Content& content);
    void copyText(const QString& value) { copy({value, {}, {}, {}}); }

    qint64 changeCount() const override { return count; }
    std::optional<QString> string() const override;
    QImage image() const override { return picture; }
    std::optional<QString> urlString() const override { return url; }
    std::optional<QByteArray> rtfData() const override { return rtf; }
    void clearContents() override;
    bool writeString(const QString& value) override;
    // A null image is refused, as the system clipboard cannot offer one.
    bool writeImage(const QImage& value) override;
    // A file that cannot be read is refused.
    bool writeImageFile(const QString& path, const QString& mimeType, ImageDecode decode) override;
};
