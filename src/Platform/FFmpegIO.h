#pragma once

#include <QString>

struct AVIOContext;
class QIODevice;

// libav* plumbing shared by the audio reader and writer: media I/O through a
// QIODevice (so a container is recognised by its bytes, never by a file
// name, and files are created the way we ask), and error texts.
class FFmpegIO {
public:
    // An I/O context reading from (or, when `writable`, writing to) the
    // device, which must stay alive and open until freeContext(). Seeks
    // are supported when the device supports them.
    static AVIOContext* makeContext(QIODevice* device, bool writable);
    // Frees the context and its buffer; null is fine.
    static void freeContext(AVIOContext** context);

    // The library's text for an error code.
    static QString errorText(int code);

    // Keeps the library's own console chatter to fatal errors; failures
    // reach callers through their return values.
    static void quietLogging();
};
