#include "DeviceOwnerEvaluator.h"

#include "Logging/Logger.h"

#include <QCoreApplication>

DeviceOwnerEvaluator::DeviceOwnerEvaluator()
    : context(QString::fromLatin1(pamService))
{
    // The prompt and its timer live on the GUI thread, wherever the gate
    // was called from.
    if (QCoreApplication* app = QCoreApplication::instance())
        context.moveToThread(app->thread());
}

bool DeviceOwnerEvaluator::canEvaluate()
{
    QString error;
    if (context.canEvaluate(&error))
        return true;
    if (!error.isEmpty())
        LOG(QStringLiteral("[PresenceGate] cannot ask on this computer: ") + error);
    return false;
}

void DeviceOwnerEvaluator::evaluate(const QString& reason, int timeoutMs, Reply reply)
{
    context.evaluate(reason, timeoutMs, [reply = std::move(reply)](std::optional<int> error) {
        reply(!error.has_value(), error);
    });
}
