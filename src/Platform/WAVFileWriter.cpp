/*
 * Writes float samples to a new WAV file whose header is laid down twice. open() creates the file
 * and writes the header with a frame count of zero, append() puts blocks of samples behind it and
 * counts their frames, and finish() rewrites the header in place with the final lengths. The open
 * state of m_file marks an unfinished file: append() and finish() refuse once it is closed, and
 * fail() and the destructor delete the file if it is still open.
 */
#include "WAVFileWriter.h"

#include <QtEndian>
#include <limits>

namespace {

constexpr quint16 formatIEEEFloat = 3;
constexpr int bytesPerSample = 4;
// RIFF, fmt (18 bytes of body), fact and data chunk headers.
constexpr qint64 headerBytes = 12 + 8 + 18 + 8 + 4 + 8;

void put32(QByteArray& bytes, quint32 value)
{
    char raw[4];
    qToLittleEndian(value, raw);
    bytes.append(raw, 4);
}

void put16(QByteArray& bytes, quint16 value)
{
    char raw[2];
    qToLittleEndian(value, raw);
    bytes.append(raw, 2);
}

// A length for a 32-bit field; one that does not fit reads as unknown.
quint32 field(qint64 length)
{
    // 48,000 Hz stereo takes 384,000 bytes a second, so the data length reaches this limit after
    // about 11,184 seconds.
    return length >= qint64(std::numeric_limits<quint32>::max()) ? std::numeric_limits<quint32>::max()
                                                                   : quint32(length);
}

} // namespace

WAVFileWriter::~WAVFileWriter()
{
    // Still open: never finished, so the file is partial.
    if (m_file.isOpen()) {
        m_file.close();
        m_file.remove();
    }
}

bool WAVFileWriter::fail(const QString& text)
{
    m_error = text;
    if (m_file.isOpen()) {
        m_file.close();
        m_file.remove();
    }
    return false;
}

bool WAVFileWriter::open(const QString& path, int sampleRate, int channels)
{
    if (sampleRate <= 0 || channels <= 0 || channels > 8)
        return fail(QStringLiteral("unsupported format"));
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        m_error = m_file.errorString();
        return false;
    }
    m_sampleRate = sampleRate;
    m_channels = channels;
    return writeHeader();
}

bool WAVFileWriter::writeHeader()
{
    const qint64 dataBytes = m_frames * m_channels * bytesPerSample;
    QByteArray header;
    header.reserve(int(headerBytes));
    header.append("RIFF");
    // The RIFF length counts what follows its own 8 bytes: 50 without samples, 850 after 100
    // stereo frames of 8 bytes each.
    put32(header, field(headerBytes - 8 + dataBytes));
    header.append("WAVEfmt ");
    put32(header, 18);
    put16(header, formatIEEEFloat);
    put16(header, quint16(m_channels));
    put32(header, quint32(m_sampleRate));
    put32(header, quint32(m_sampleRate * m_channels * bytesPerSample));
    put16(header, quint16(m_channels * bytesPerSample));
    put16(header, quint16(bytesPerSample * 8));
    // Length of the format extension, none here; these two bytes make the body 18 long instead of
    // 16.
    put16(header, 0);
    // Formats other than integer PCM carry the frame count in a "fact" chunk.
    header.append("fact");
    put32(header, 4);
    put32(header, field(m_frames));
    header.append("data");
    put32(header, field(dataBytes));
    if (!m_file.seek(0) || m_file.write(header) != header.size())
        return fail(m_file.errorString());
    // Leaves the position behind the samples, which is byte 58 after open(), where append() goes
    // on.
    return m_file.seek(headerBytes + dataBytes) || fail(m_file.errorString());
}

bool WAVFileWriter::append(const float* interleaved, int64_t frames)
{
    if (!m_file.isOpen())
        return false;
    if (frames <= 0)
        return true;
    const qint64 bytes = frames * m_channels * bytesPerSample;
    // Float samples go out little-endian, as this machine holds them.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    if (m_file.write(reinterpret_cast<const char*>(interleaved), bytes) != bytes)
        return fail(m_file.errorString());
    // Counted only once the whole block is written, since finish() derives the header's lengths
    // from this.
    m_frames += frames;
    return true;
}

bool WAVFileWriter::finish()
{
    if (!m_file.isOpen())
        return false;
    if (!writeHeader() || !m_file.flush())
        return fail(m_file.errorString());
    m_file.close();
    return true;
}
