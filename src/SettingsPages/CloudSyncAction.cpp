#include "CloudSyncAction.h"

#include <QJsonObject>
#include <QStringList>

namespace {

CloudSyncAction plain(const char* name, CloudSyncAction::Handler handler)
{
    return CloudSyncAction{QString::fromLatin1(name), handler, std::nullopt, std::nullopt};
}

CloudSyncAction gated(const char* name, CloudSyncAction::Handler handler, PresenceGate::Action gate,
                      const char* function, QJsonArray arguments)
{
    return CloudSyncAction{QString::fromLatin1(name), handler, gate,
                           CloudSyncAction::Reply{QString::fromLatin1(function), std::move(arguments)}};
}

const QString notConfirmed = QStringLiteral("Not confirmed on this computer");
const QString cancelled = QStringLiteral("cancelled");

} // namespace

const QList<CloudSyncAction>& CloudSyncAction::table()
{
    using H = Handler;
    using G = PresenceGate::Action;
    static const QList<CloudSyncAction> actions{
        plain("login", H::login),
        plain("register", H::registerAccount),
        gated("logout", H::logout, G::logout, "logoutCancelled", {}),
        plain("getAuthState", H::getAuthState),
        plain("getStats", H::getStats),
        plain("getSyncConfig", H::getSyncConfig),
        plain("setSyncConfig", H::setSyncConfig),
        plain("getSyncStatus", H::getSyncStatus),
        plain("nukeAndResync", H::nukeAndResync),
        plain("changePassword", H::changePassword),
        gated("pairDevice", H::pairDevice, G::pairingQR, "pairDeviceResult",
              {false, QJsonValue::Null, QJsonValue::Null, 0, notConfirmed}),
        gated("migrateToDeviceKey", H::migrateToDeviceKey, G::recoveryCode, "migrateResult",
              {false, notConfirmed, QJsonValue::Null}),
        plain("rotateKey", H::rotateKey),
        gated("deleteAccount", H::deleteAccount, G::deleteAccount, "deleteAccountResult", {false, cancelled}),
        gated("restoreKey", H::restoreKey, G::restoreKey, "restoreKeyResult", {false, cancelled}),
        plain("restoreImages", H::restoreImages),
        plain("getVaultState", H::getVaultState),
        plain("getIdentity", H::getIdentity),
        plain("setVaultEnabled", H::setVaultEnabled),
    };
    return actions;
}

std::optional<CloudSyncAction> CloudSyncAction::find(const QString& name)
{
    for (const CloudSyncAction& action : table()) {
        if (action.name == name)
            return action;
    }
    return std::nullopt;
}

std::optional<QString> CloudSyncAction::actionOf(const QJsonValue& body)
{
    if (!body.isObject())
        return std::nullopt;
    const QJsonObject object = body.toObject();
    if (object.isEmpty())
        return std::nullopt;
    const QJsonValue action = object.value(QStringLiteral("action"));
    if (!action.isString())
        return std::nullopt;
    return action.toString();
}

QString CloudSyncAction::describeInvalid(const QJsonValue& body)
{
    switch (body.type()) {
    case QJsonValue::Object: {
        const QStringList keys = body.toObject().keys();
        if (keys.isEmpty())
            return QStringLiteral("an empty object");
        return QStringLiteral("an object with the keys ") + keys.join(QStringLiteral(", "));
    }
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::String:
        return QStringLiteral("a text");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

std::optional<QString> CloudSyncAction::text(const QJsonObject& body, const QString& key)
{
    const QJsonValue value = body.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<bool> CloudSyncAction::flag(const QJsonObject& body, const QString& key)
{
    const QJsonValue value = body.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}
