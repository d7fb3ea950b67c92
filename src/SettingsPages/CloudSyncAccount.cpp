#include "CloudSyncViewController.h"

// Sign-in, registration, sign-out, account deletion, key restore, the sync
// settings and the wipe with its full re-upload.

void CloudSyncViewController::handleLogin(const QJsonObject& body)
{
    Q_UNUSED(body);
    reply(QStringLiteral("authResult"), {false, QStringLiteral("Not available")});
}

void CloudSyncViewController::handleRegister(const QJsonObject& body)
{
    Q_UNUSED(body);
    reply(QStringLiteral("authResult"), {false, QStringLiteral("Not available")});
}

void CloudSyncViewController::handleLogout() {}

void CloudSyncViewController::handleDeleteAccount(const QJsonObject& body)
{
    Q_UNUSED(body);
    reply(QStringLiteral("deleteAccountResult"), {false, QStringLiteral("Not available")});
}

void CloudSyncViewController::handleRestoreKey(const QJsonObject& body)
{
    Q_UNUSED(body);
    reply(QStringLiteral("restoreKeyResult"), {false, QString()});
}

void CloudSyncViewController::handleSetSyncConfig(const QJsonObject& body)
{
    Q_UNUSED(body);
}

void CloudSyncViewController::handleNukeAndResync()
{
    reply(QStringLiteral("syncActionResult"), {false, QStringLiteral("Not available")});
}

void CloudSyncViewController::finishSignIn(const QFuture<void>& finished)
{
    Q_UNUSED(finished);
}
