#pragma once

#include "Keys/PresenceGate.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

// The account page's action table as data: which handler a request names,
// whether the owner must confirm first, and the fixed reply the page gets
// when they do not. Also how a request body is judged before dispatch.
class CloudSyncAction {
public:
    enum class Handler {
        login,
        registerAccount,
        logout,
        getAuthState,
        getStats,
        getSyncConfig,
        setSyncConfig,
        getSyncStatus,
        nukeAndResync,
        changePassword,
        pairDevice,
        migrateToDeviceKey,
        rotateKey,
        deleteAccount,
        restoreKey,
        restoreImages,
        getVaultState,
        getIdentity,
        setVaultEnabled,
    };

    // The page function and arguments of a fixed denial.
    struct Reply {
        QString function;
        QJsonArray arguments;
    };

    // The wire name, exactly as the page sends it.
    QString name;
    Handler handler;
    // Asked by the dispatcher before the handler runs; none for actions that
    // run at once or ask on their own ("setVaultEnabled" asks inside its
    // handler, and only when turning the vault off).
    std::optional<PresenceGate::Action> gate;
    // What the page hears when the owner declines; present exactly when
    // `gate` is.
    std::optional<Reply> denial;

    // Every action of the page, in the table's order.
    static const QList<CloudSyncAction>& table();
    // Exact, case-sensitive match; none for a name the table lacks.
    static std::optional<CloudSyncAction> find(const QString& name);

    // The "action" text of a valid request: an object with at least one
    // entry whose "action" is a text. None for anything else.
    static std::optional<QString> actionOf(const QJsonValue& body);
    // How an invalid request is logged: its kind and, for an object, its
    // keys. Never its values: a body may hold a password.
    static QString describeInvalid(const QJsonValue& body);

    // A request's entry when it has that type; an entry of another type
    // counts as missing.
    static std::optional<QString> text(const QJsonObject& body, const QString& key);
    static std::optional<bool> flag(const QJsonObject& body, const QString& key);
};
