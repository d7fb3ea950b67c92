#pragma once

#include <QByteArray>
#include <QString>

// Reads a whole file that the application keeps for itself (a store, the
// settings), but only a regular file and only up to a cap: a named pipe, a
// device or a huge file in its place would otherwise stall the read (and
// with it the launch and SIGTERM) or fill the memory.
class RegularFileReader {
public:
    enum class Status {
        Read,        // `bytes` holds the whole file
        Missing,     // nothing at the path
        NotRegular,  // a pipe, a device, a folder, a socket
        TooLarge,    // larger than the cap when looked at; `size` says how large
        GrewTooLarge, // grew past the cap while it was read
        Failed,      // the system refused; `error` says why
    };

    struct Result {
        Status status = Status::Failed;
        QByteArray bytes;
        qint64 size = 0;
        QString error;
    };

    // Links are followed; what they lead to must be a regular file too.
    static Result read(const QString& path, qint64 maximumSize);

    RegularFileReader() = delete;
};
