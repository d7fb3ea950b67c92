#pragma once

#include <QString>
#include <mutex>
#include <optional>

// Owner of the one loaded on-device Whisper recogniser. This build has no
// recogniser and no model to load, so nothing is ever loaded: a reset
// clears the (empty) selection and its background preparation reports that
// no model is available.
class WhisperModelService {
public:
    static WhisperModelService& shared();

    // Main thread; returns at once. When the selected model (`WhisperModel`,
    // "tiny" when absent) is not the loaded one, drops the loaded one and
    // prepares the selected one in the background.
    void resetPipe();

    // The selected model name the loaded recogniser belongs to; none here.
    std::optional<QString> loadedModel() const;

    static QString selectedModel();

private:
    WhisperModelService() = default;
    void prepareSelectedModel(const QString& name);

    mutable std::mutex m_mutex;
    std::optional<QString> m_loadedModel;
};
