#pragma once

#include <QByteArray>
#include <QException>
#include <QFuture>
#include <QString>

// Turns the bytes of an audio file into the bytes of the same audio as an
// M4A file (AAC-LC, 44,100 Hz, the source's channels up to two).
class AudioConverter {
public:
    // A failed conversion. No user-facing text; logged in its textual form.
    class ConversionError : public QException {
    public:
        enum class Kind { exportFailed, exportSessionCreationFailed, outputFileNotFound };

        static ConversionError exportFailed(const QString& description);
        static ConversionError exportSessionCreationFailed();
        static ConversionError outputFileNotFound();

        Kind kind() const { return m_kind; }
        // The export's own description (exportFailed only).
        QString payload() const { return m_payload; }
        // Case name and payload, e.g. exportFailed("...").
        QString textualForm() const;

        const char* what() const noexcept override { return m_what.constData(); }
        void raise() const override { throw *this; }
        ConversionError* clone() const override { return new ConversionError(*this); }

    private:
        ConversionError(Kind kind, const QString& payload);
        Kind m_kind;
        QString m_payload;
        QByteArray m_what;
    };

    // AAC bit rate per channel of the converted audio, bits per second.
    static constexpr int bitRatePerChannel = 64000;

    // Runs on the global pool. The future holds the M4A bytes or throws
    // ConversionError, or FileSystemError when a temporary file cannot be
    // written or read. `fromExtension` (without a dot, "wav" for example)
    // only names the temporary input file; the format is judged by content.
    static QFuture<QByteArray> convertToM4A(const QByteArray& data, const QString& fromExtension);

    // The same conversion on the calling thread (never the main thread).
    static QByteArray convertToM4ABlocking(const QByteArray& data, const QString& fromExtension);
};
