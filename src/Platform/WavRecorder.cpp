/*
 * Turns float blocks from a record stream into 16-bit samples in a WAV file. prepare() must come
 * first, as record() refuses without a file; the stream's handler then measures and converts each
 * block and queues the bytes for append(). stop() ends the stream, lets the queued blocks be
 * written and has the header rewritten with the real length. m_levelLock guards the level and the
 * recording flag, which threads share, while the byte count is left to the queue during a
 * recording.
 */
#include "WavRecorder.h"

#include "Platform/Dispatch.h"
#include "Platform/PulseRecordStream.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <cmath>

namespace {

QByteArray wavHeader(quint32 dataBytes)
{
    QByteArray header(44, '\0');
    char* h = header.data();
    auto put32 = [&](int at, quint32 value) { qToLittleEndian<quint32>(value, h + at); };
    auto put16 = [&](int at, quint16 value) { qToLittleEndian<quint16>(value, h + at); };
    memcpy(h, "RIFF", 4);
    put32(4, 36 + dataBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1); // PCM
    put16(22, 1); // mono
    put32(24, WavRecorder::sampleRate);
    put32(28, WavRecorder::sampleRate * 2);
    put16(32, 2);
    put16(34, 16);
    memcpy(h + 36, "data", 4);
    put32(40, dataBytes);
    return header;
}

} // namespace

WavRecorder::WavRecorder() : m_queue(std::make_unique<SerialQueue>(QStringLiteral("wav.recorder"))) {}

WavRecorder::~WavRecorder()
{
    stop();
}

bool WavRecorder::prepare(const QString& path, QString* error)
{
    auto file = std::make_unique<QFile>(path);
    // This first header has a data length of zero and holds the 44 bytes, so that samples start
    // right behind it.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate) || file->write(wavHeader(0)) != 44) {
        if (error)
            *error = file->errorString();
        return false;
    }
    m_file = std::move(file);
    m_dataBytes = 0;
    return true;
}

bool WavRecorder::record(QString* error)
{
    if (!m_file) {
        if (error)
            *error = QStringLiteral("no file prepared");
        return false;
    }
    // Runs on the sound server's thread: measure there, write on the queue.
    auto onData = [this](const float* samples, size_t count) {
        QByteArray pcm(qsizetype(count * 2), Qt::Uninitialized);
        double sum = 0;
        for (size_t i = 0; i < count; ++i) {
            // NaN and infinite samples become silence, and the clamp keeps the product within 16
            // bits: 0.5 gives 16383.5, rounded to 16384.
            const float sample = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
            sum += double(sample) * sample;
            qToLittleEndian<qint16>(qint16(std::lround(sample * 32767.0f)), pcm.data() + 2 * i);
        }
        const double rms = count ? std::sqrt(sum / double(count)) : 0.0;
        {
            std::lock_guard guard(m_levelLock);
            // An RMS of 1 gives 0 and one of 0.1 gives -20; silence skips log10, which has no
            // finite value at zero.
            m_averagePower = rms > 0 ? float(std::max(20.0 * std::log10(rms), -160.0)) : -160.0f;
        }
        m_queue->async([this, pcm] { append(pcm); });
    };
    // A failing stream only clears the flag: the file stays open, and stop() is still needed to
    // complete its header.
    auto onFailed = [this](const QString&) {
        std::lock_guard guard(m_levelLock);
        m_recording = false;
    };
    m_stream = PulseRecordStream::open(QString(), onData, onFailed, error);
    if (!m_stream)
        return false;
    std::lock_guard guard(m_levelLock);
    m_recording = true;
    return true;
}

void WavRecorder::stop()
{
    // Once the stream is gone no handler runs; then the queue holds the rest.
    m_stream.reset();
    {
        std::lock_guard guard(m_levelLock);
        m_recording = false;
    }
    if (!m_file)
        return;
    // Runs behind the blocks already queued, so m_dataBytes is final when the header is built from
    // it.
    m_queue->sync([this] { completeHeader(); });
    m_file.reset();
}

bool WavRecorder::isRecording() const
{
    std::lock_guard guard(m_levelLock);
    return m_recording;
}

float WavRecorder::averagePower() const
{
    std::lock_guard guard(m_levelLock);
    return m_averagePower;
}

void WavRecorder::append(const QByteArray& pcm)
{
    if (!m_file)
        return;
    if (m_file->write(pcm) == pcm.size())
        m_dataBytes += pcm.size();
}

// The cap leaves room for the 36 that wavHeader() adds to the data length; at the cap the RIFF
// length is exactly 0xFFFFFFFF, and anything more would wrap around.
void WavRecorder::completeHeader()
{
    // A WAV file cannot say more than 4 GiB; a memo never gets near that.
    const quint32 dataBytes = quint32(std::min<qint64>(m_dataBytes, 0xFFFFFFFFLL - 36));
    m_file->flush();
    if (m_file->seek(0))
        m_file->write(wavHeader(dataBytes));
    m_file->close();
}
