#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// One relay-mailbox envelope as the sync engine hands it to the mailbox
// calls, which build the posted body from the fields themselves.
struct MailboxEnvelope {
    QString id;
    // "event_upsert", "op_upsert", "bootstrap_page", ...
    QString kind;
    QString channel;
    QJsonObject payload;
    // A device id, or "*" for every device of the account but the sender.
    QString recipientDeviceId;

    // The record's own JSON form carries "payload" as the compact JSON text
    // of the object. Reading: all five keys required as texts; a payload
    // text that is not JSON makes the record unreadable, JSON that is not an
    // object reads as an empty payload.
    static std::optional<MailboxEnvelope> fromJson(const QJsonObject& object);
    QJsonObject toJson() const;

    bool operator==(const MailboxEnvelope& other) const = default;
};
