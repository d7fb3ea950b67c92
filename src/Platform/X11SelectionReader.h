#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// What the owner of the CLIPBOARD selection offered, fetched in one go.
struct SelectionContents {
    // The owner's window; 0 when nobody owns the selection.
    quint32 owner = 0;
    std::optional<QString> text;
    QImage image;
    std::optional<QString> uriList;
    std::optional<QByteArray> rtf;
    // The owner marked the copy secret (target x-kde-passwordManagerHint,
    // value "secret"), as password managers do; none of its forms is read.
    bool markedSecret = false;
};

// Reads the X11 CLIPBOARD selection on a thread of its own, over an X
// connection of its own, so that an owner that never answers (a stopped
// process) stalls only that thread, and only until the time-out or the next
// owner. Large transfers (INCR) are followed chunk by chunk; the time-out
// counts the silence between two answers, not the whole transfer. A transfer
// that passes its form's byte cap is abandoned with a log line: a text that
// large skips the change, another form is left out of it.
class X11SelectionReader {
public:
    // The contents, or nullopt when the owner did not answer in time (logged
    // with its window) and the change is to be skipped. Called on the
    // reader's thread, for the newest request only.
    using Handler = std::function<void(quint64 generation, std::optional<SelectionContents> contents)>;

    static constexpr int defaultTimeoutMs = 5000;
    // Larger images are refused with a log line rather than decoded: wider
    // or taller than maxImageSide, or of more pixels than maxImagePixels
    // (twice an 8192x8192 picture, more than four times two 5K screens side
    // by side), which a small file of one colour can claim as well.
    static constexpr int maxImageSide = 16384;
    static constexpr qint64 maxImagePixels = qint64(16384) * 8192;
    // The most bytes one transfer of an offered image may bring: several
    // times the largest image file the history keeps, so that an owner that
    // encodes loosely (or offers a bitmap) is still read, but an owner that
    // never stops sending is not followed for ever. Text forms stop at
    // Pasteboard::maxTextBytes.
    static constexpr qsizetype maxImageTransferBytes = 64 * 1024 * 1024;

    // Connects to the display named by $DISPLAY; without one every request
    // answers with empty contents.
    explicit X11SelectionReader(Handler handler);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // Fetches what the owner offers now. A newer request abandons an older
    // one that is still waiting for its owner.
    void request(quint64 generation);

    // How long the owner may stay silent during a transfer; tests shorten it.
    std::atomic<int> timeoutMs{defaultTimeoutMs};

    // Decodes an offered image; refuses (and logs) one larger than
    // maxImageSide in either direction or of more than maxImagePixels, by the
    // size its header gives, before decoding it. `format` may be empty
    // (guessed).
    static QImage decodeImage(const QByteArray& bytes, const QByteArray& format = {});
    // Lets Qt read images up to maxImageSide a side, in this whole process.
    static void allowLargeImages();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
