/*
 * Converts audio bytes to M4A by way of two temporary files, since the reader and the writer both
 * work on paths. The asynchronous entry point only moves the blocking one to a pool thread. That
 * one writes the input file, decodes it block by block into the encoder, finishes the output and
 * reads it back. Failures leave as exceptions, and the temporary files are removed on each way
 * out.
 */
#include "AudioConverter.h"

#include "Platform/AppPaths.h"
#include "Platform/AudioFileReader.h"
#include "Platform/FileSystemError.h"
#include "Platform/M4AWriter.h"
#include "Platform/UUIDString.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

// m_what is built by textualForm(), which reads the other two members, so m_kind and m_payload
// must stay declared before it.
AudioConverter::ConversionError::ConversionError(Kind kind, const QString& payload)
    : m_kind(kind), m_payload(payload), m_what(textualForm().toUtf8())
{
}

AudioConverter::ConversionError AudioConverter::ConversionError::exportFailed(const QString& description)
{
    return ConversionError(Kind::exportFailed, description.isEmpty() ? QStringLiteral("Unknown error") : description);
}

AudioConverter::ConversionError AudioConverter::ConversionError::exportSessionCreationFailed()
{
    return ConversionError(Kind::exportSessionCreationFailed, {});
}

AudioConverter::ConversionError AudioConverter::ConversionError::outputFileNotFound()
{
    return ConversionError(Kind::outputFileNotFound, {});
}

QString AudioConverter::ConversionError::textualForm() const
{
    switch (m_kind) {
    case Kind::exportFailed:
        return QStringLiteral("exportFailed(\"%1\")").arg(m_payload);
    case Kind::exportSessionCreationFailed:
        return QStringLiteral("exportSessionCreationFailed");
    case Kind::outputFileNotFound:
        return QStringLiteral("outputFileNotFound");
    }
    return {};
}

namespace {

// The two temporary files of one conversion, removed (input first) however
// the conversion ends.
struct TemporaryPair {
    QString input;
    QString output;
    ~TemporaryPair()
    {
        QFile::remove(input);
        QFile::remove(output);
    }
};

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(file.errorString(), path);
    QByteArray bytes = file.readAll();
    // readAll() has no failure result and may return partial data, so the error state is checked
    // afterwards.
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(file.errorString(), path);
    return bytes;
}

} // namespace

QFuture<QByteArray> AudioConverter::convertToM4A(const QByteArray& data, const QString& fromExtension)
{
    // The lambda holds its own copies because the caller's arguments may be gone when the pool
    // runs it.
    return QtConcurrent::run([data, fromExtension] { return convertToM4ABlocking(data, fromExtension); });
}

QByteArray AudioConverter::convertToM4ABlocking(const QByteArray& data, const QString& fromExtension)
{
    const QString folder = AppPaths::temporaryDirectory();
    // Declared before the reader and writer, so it is destroyed after them and the files are
    // removed once both are done.
    TemporaryPair files{folder + QStringLiteral("convert_in_") + UUIDString::newString() + u'.' + fromExtension,
                        folder + QStringLiteral("convert_out_") + UUIDString::newString() + QStringLiteral(".m4a")};

    {
        // The inner scope closes the file before the reader opens it, and flush() brings out write
        // errors while they can still be thrown.
        QFile input(files.input);
        if (!input.open(QIODevice::WriteOnly | QIODevice::NewOnly) || input.write(data) != data.size() ||
            !input.flush())
            throw FileSystemError(input.errorString(), files.input);
    }

    AudioFileReader reader;
    if (!reader.open(files.input, {M4AWriter::sampleRate, 0, AudioFileReader::SampleType::float32}))
        throw ConversionError::exportFailed(reader.errorString());
    // The channel count scales the bit rate: two channels give 2 * 64000 = 128000 bits per second.
    const int channels = reader.format().channels;

    M4AWriter writer;
    if (!writer.open(files.output, channels, bitRatePerChannel * channels))
        throw ConversionError::exportSessionCreationFailed();
    std::vector<float> block;
    AudioFileReader::Status status;
    while ((status = reader.readBlock(block)) == AudioFileReader::Status::ok) {
        if (!writer.append(block))
            throw ConversionError::exportFailed(writer.errorString());
    }
    // The loop ends on the end of the audio as well as on an error; only an error cancels the
    // output.
    if (status == AudioFileReader::Status::failed) {
        writer.cancel();
        throw ConversionError::exportFailed(reader.errorString());
    }
    if (!writer.finish())
        throw ConversionError::exportFailed(writer.errorString());
    if (!QFile::exists(files.output))
        throw ConversionError::outputFileNotFound();
    return readWhole(files.output);
}
