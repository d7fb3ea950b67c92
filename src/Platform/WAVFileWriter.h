#pragma once

#include <QFile>
#include <QString>
#include <cstdint>

// Writes 32-bit float PCM as a WAV file, appended in blocks of any size, so
// that no recording has to be held in memory whole. The header's lengths are
// written by finish(); past what its 32-bit fields hold they read as
// "length unknown", which readers take as "up to the end of the file".
//
// The writer creates its file and never writes over an existing one; a
// writer that fails, or is destroyed before finish() succeeded, deletes the
// partial file. One writer is used from one thread at a time.
class WAVFileWriter {
public:
    WAVFileWriter() = default;
    ~WAVFileWriter();
    WAVFileWriter(const WAVFileWriter&) = delete;
    WAVFileWriter& operator=(const WAVFileWriter&) = delete;

    bool open(const QString& path, int sampleRate, int channels);
    // `frames` frames of interleaved samples.
    bool append(const float* interleaved, int64_t frames);
    bool finish();

    int64_t framesWritten() const { return m_frames; }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString& text);
    bool writeHeader();

    QFile m_file;
    int m_sampleRate = 0;
    int m_channels = 0;
    int64_t m_frames = 0;
    QString m_error;
};
