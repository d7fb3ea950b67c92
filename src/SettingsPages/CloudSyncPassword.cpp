#include "CloudSyncViewController.h"

// The password change.

void CloudSyncViewController::handleChangePassword(const QJsonObject& body)
{
    Q_UNUSED(body);
    reply(QStringLiteral("changePasswordResult"), {false, QStringLiteral("Not available")});
}
