#pragma once

#include <QByteArray>
#include <QString>

// Follows the debug log file: each read returns the whole lines written
// since the last one, or the whole file when it shrank or was replaced
// (cleared, cut to size) since. Not thread-safe: one reader at a time,
// usually a worker, so the GUI thread never waits on the disk.
class LogTail {
public:
    explicit LogTail(const QString& path);

    struct Chunk {
        bool whole = false; // the text stands for the whole file: drop what was read before
        QString text;       // complete lines only; a line still being written waits for the next read
    };
    Chunk read();
    // The next read reads the whole file.
    void forget();

    QString path() const { return m_path; }

    static QString missingFileText();
    static QString failedReadPrefix();

    // How many leading bytes identify the file: a cleared or cut file starts
    // with another banner or the truncation marker.
    static constexpr qint64 headSize = 128;

private:
    QString m_path;
    qint64 m_offset = 0;   // bytes of the file consumed, the partial line included
    QByteArray m_head;     // the file's first bytes when it was last read from the start
    QByteArray m_partial;  // the unfinished last line
};
