/*
 * Reads the log from a remembered byte offset, after checking that the file's size and first bytes
 * still fit what was read before. A failure forgets that state and returns its message as a whole
 * chunk, so the next good read starts from the beginning.
 */
#include "LogTail.h"

#include <QFile>
#include <QStringDecoder>

LogTail::LogTail(const QString& path) : m_path(path) {}

QString LogTail::missingFileText()
{
    return QStringLiteral("Log file not found. Debug logs will appear here when generated.");
}

QString LogTail::failedReadPrefix()
{
    return QStringLiteral("Failed to load log file: ");
}

void LogTail::forget()
{
    m_offset = 0;
    m_head.clear();
    m_partial.clear();
}

LogTail::Chunk LogTail::read()
{
    QFile file(m_path);
    if (!file.exists()) {
        forget();
        return {true, missingFileText()};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        forget();
        return {true, failedReadPrefix() + file.errorString()};
    }
    const qint64 size = file.size();
    bool whole = m_offset == 0 || size < m_offset;
    if (!whole) {
        const QByteArray head = file.read(m_head.size());
        whole = head != m_head;
    }
    if (whole) {
        forget();
        m_head = file.read(headSize);
        file.seek(0);
    } else if (!file.seek(m_offset)) {
        forget();
        return {true, failedReadPrefix() + file.errorString()};
    }

    QByteArray bytes = m_partial + file.read(size - m_offset);
    // m_partial must still hold the old piece here, so that just the newly read bytes are counted.
    m_offset += bytes.size() - m_partial.size();
    // "ab\ncd" gives 3: "ab\n" is returned and "cd" waits. With no line feed it is 0 and all of it
    // waits. Cutting here also keeps a UTF-8 character from being split.
    const qsizetype end = bytes.lastIndexOf('\n') + 1;
    m_partial = bytes.mid(end);
    bytes.truncate(end);

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        forget();
        return {true, failedReadPrefix() + QStringLiteral("The file is not valid UTF-8 text.")};
    }
    return {whole, text};
}
