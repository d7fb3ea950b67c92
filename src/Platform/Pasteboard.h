#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

// A pasteboard as the clipboard code needs it: a change count that is cheap
// to read and rises with every new content (also with our own writes), reads
// of the four forms the history takes in, and writes of text or an image.
// `general()` is the system clipboard; tests may supply their own.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The system's clipboard (X11 CLIPBOARD selection through QClipboard).
    static Pasteboard& general();

    virtual qint64 changeCount() const = 0;

    // Plain text, when offered.
    virtual std::optional<QString> string() const = 0;
    // An image, when one is offered and can be decoded; else a null image.
    virtual QImage image() const = 0;
    // The link type ("text/uri-list") read as text, when offered (even empty).
    virtual std::optional<QString> urlString() const = 0;
    // Rich text ("text/rtf") as raw bytes, when offered.
    virtual std::optional<QByteArray> rtfData() const = 0;

    virtual void clearContents() = 0;
    virtual bool writeString(const QString& text) = 0;
    virtual bool writeImage(const QImage& image) = 0;
};
