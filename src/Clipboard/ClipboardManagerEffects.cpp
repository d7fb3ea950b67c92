#include "ClipboardManagerEffects.h"

#include <atomic>

namespace {

// Stands in until the shell installs the real services (a process that never
// launches the shell, such as a tool or a test host, has none).
class NoEffects : public ClipboardManagerEffects {
public:
    QString deviceID() override { return QString(); }
    void schedulePush() override {}
    std::optional<QString> encryptString(const QString&) override { return std::nullopt; }
    void publish(const QJsonObject&) override {}
    void indexClipboardItem(const QString&, const std::optional<QString>&, ClipboardItemType, bool) override {}
    void removeClipboardItem(const QString&) override {}
};

std::atomic<ClipboardManagerEffects*>& installed()
{
    static std::atomic<ClipboardManagerEffects*> effects{nullptr};
    return effects;
}

} // namespace

ClipboardManagerEffects& ClipboardManagerEffects::shared()
{
    if (ClipboardManagerEffects* effects = installed().load())
        return *effects;
    static auto* none = new NoEffects;
    return *none;
}

void ClipboardManagerEffects::install(ClipboardManagerEffects& effects)
{
    installed().store(&effects);
}
