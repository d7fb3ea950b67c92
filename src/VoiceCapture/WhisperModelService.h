#pragma once

#include <QString>
#include <mutex>
#include <optional>

// Owner of the one loaded on-device Whisper recogniser. This build has no
// recogniser and no model to load, so nothing is ever loaded: a reset finds
// nothing loaded, and its background preparation reports that no model is
// available.
class WhisperModelService {
public:
    static WhisperModelService& shared();

    // Main thread; returns at once. When the selected model (`WhisperModel`,
    // "tiny" when absent) is not the loaded one, drops the loaded one and
    // prepares the selected one in the background.
    void resetPipe();

private:
    WhisperModelService() = default;
    static QString selectedModel();
    void prepareSelectedModel(const QString& name);

    std::mutex m_mutex;
    // The selected model name the loaded recogniser belongs to.
    std::optional<QString> m_loadedModel;
};
