#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>
#include <optional>

class QObject;

// A pasteboard as the clipboard code needs it: a change count that is cheap
// to read and rises with every new content (also with our own writes), reads
// of the four forms the history takes in, and writes of text or an image.
// `general()` is the system clipboard; tests may supply their own.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The system's clipboard (X11 CLIPBOARD selection through QClipboard).
    static Pasteboard& general();

    // The largest text, in UTF-8 bytes, that the clipboard takes in. A larger
    // copy is skipped with a line in the debug log, never kept cut: a cut
    // text would paste back as less than was copied, with nothing to show
    // it. Ten megabytes are some 200,000 lines of log, as much as the image
    // file of a copied picture may take; the reading, storing and indexing
    // of that much stay within seconds.
    static constexpr qsizetype maxTextBytes = 10 * 1024 * 1024;

    // The target by which password managers mark what they copy, and the
    // value that marks a copy secret: such a copy is for pasting once, not
    // for a clipboard history to keep (KDE's convention, which this
    // desktop's password managers follow).
    static constexpr const char* passwordManagerHintType = "x-kde-passwordManagerHint";
    static constexpr const char* secretHint = "secret";

    virtual qint64 changeCount() const = 0;

    // Asks to be told, on the main thread, after every rise of the change
    // count, for as long as `context` lives. True when the pasteboard does
    // so, so that a poll told of nothing may take the count as unchanged
    // without reading it; false (the default) when only reading tells.
    virtual bool observeChanges(QObject* context, std::function<void()> observer)
    {
        (void)context;
        (void)observer;
        return false;
    }

    // Whether the content is marked secret (passwordManagerHintType with
    // the value secretHint); its forms then need not be read at all.
    virtual bool isMarkedSecret() const { return false; }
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
    // Makes the picture of an offered file's bytes; called off the main
    // thread. A null image when it cannot.
    using ImageDecode = std::function<QImage(const QByteArray& bytes)>;
    // Offers the picture that the file at `path` holds, encoded as
    // `mimeType` ("image/png") says. At once as the file's own bytes:
    // nothing is decoded or encoded first, so a picture of any size is on
    // the clipboard at once, and the bytes are read off the main thread.
    // Once `decode` has made the picture off the main thread, and while the
    // offer is still on the clipboard, every other image form the platform
    // writes is offered too; `mimeType` stays the file's own bytes. True
    // when the clipboard took the offer.
    virtual bool writeImageFile(const QString& path, const QString& mimeType, ImageDecode decode) = 0;
};
