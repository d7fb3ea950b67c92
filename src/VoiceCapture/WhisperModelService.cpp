#include "WhisperModelService.h"

#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

WhisperModelService& WhisperModelService::shared()
{
    static auto* instance = new WhisperModelService;
    return *instance;
}

QString WhisperModelService::selectedModel()
{
    return UserDefaults::shared().string(QStringLiteral("WhisperModel")).value_or(QStringLiteral("tiny"));
}

void WhisperModelService::resetPipe()
{
    const QString name = selectedModel();
    {
        std::lock_guard lock(m_mutex);
        if (m_loadedModel == name)
            return;
        m_loadedModel.reset();
    }
    LOG("WhisperModelService: Pipe reset (model change)");
    // The shared service is never destroyed, so the task may hold it.
    Dispatch::globalAsync([this, name] { prepareSelectedModel(name); });
}

void WhisperModelService::prepareSelectedModel(const QString& name)
{
    // There is no recogniser to download or load a model with yet.
    LOG(QStringLiteral("WhisperModelService: '%1' failed after 0s: no on-device Whisper model is available "
                       "in this build")
            .arg(name));
}
