#pragma once

#include <QException>
#include <QString>

// An on-device path needed the Whisper-family recogniser and none is loaded
// (the engine setting changed while the job ran). Derives from QException so
// it crosses QFuture.
class ASRUnavailable : public QException {
public:
    enum class Case { whisperNotLoaded };

    static ASRUnavailable whisperNotLoaded() { return ASRUnavailable(Case::whisperNotLoaded); }

    Case kind() const { return m_case; }
    QString localizedDescription() const
    {
        return QStringLiteral("Whisper was needed for this recording but is not loaded. Switch the Speech Engine "
                              "back to Whisper in Settings.");
    }

    const char* what() const noexcept override
    {
        return "Whisper was needed for this recording but is not loaded. Switch the Speech Engine back to Whisper "
               "in Settings.";
    }
    void raise() const override { throw *this; }
    ASRUnavailable* clone() const override { return new ASRUnavailable(*this); }

    friend bool operator==(const ASRUnavailable&, const ASRUnavailable&) = default;

private:
    explicit ASRUnavailable(Case c) : m_case(c) {}
    Case m_case;
};
