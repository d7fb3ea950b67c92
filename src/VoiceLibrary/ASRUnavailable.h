#pragma once

#include <QException>
#include <QHashFunctions>
#include <QString>

// A transcription path needed the on-device Whisper recogniser and none is
// loaded (the speech engine was switched away from Whisper while the job
// made its model ready). Derives from QException so it crosses QFuture.
class ASRUnavailable : public QException {
public:
    enum class Kind { whisperNotLoaded };

    static ASRUnavailable whisperNotLoaded() { return ASRUnavailable(Kind::whisperNotLoaded); }

    Kind kind() const { return m_kind; }
    // The text the recording shows after "Transcription failed: ".
    QString localizedDescription() const;

    // One case: every value is equal to every other.
    friend bool operator==(const ASRUnavailable& a, const ASRUnavailable& b) { return a.m_kind == b.m_kind; }
    friend size_t qHash(const ASRUnavailable& error, size_t seed = 0) { return qHash(int(error.m_kind), seed); }

    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    ASRUnavailable* clone() const override { return new ASRUnavailable(*this); }

private:
    explicit ASRUnavailable(Kind kind) : m_kind(kind) {}

    Kind m_kind;
};
