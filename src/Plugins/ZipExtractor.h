#pragma once

#include <QString>

// Unpacks a plug-in archive into an empty folder, refusing anything that
// could write outside it or swamp the disk: an absolute name, an empty, "."
// or ".." component, a backslash, a link or other non-regular entry, two
// entries of one name, a damaged entry (CRC), more bytes or entries than
// the limits. Files are created exclusively (never through a link) with
// mode 0644, or 0755 when the archive marks them executable.
class ZipExtractor {
public:
    struct Limits {
        // Counted as the bytes are written, not as the archive announces.
        qint64 maxBytes = qint64(256) * 1024 * 1024;
        qint64 maxEntries = 10000;
    };

    // Empty on success, else what went wrong. A failure may leave part of
    // the archive in `destination`; the caller removes the folder.
    static QString extract(const QString& archivePath, const QString& destination, const Limits& limits);
};
