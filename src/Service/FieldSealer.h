#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// What the event conversion needs of the content key: whether one is held,
// the account's key version, and the sealed text and sealed JSON formats.
// The key manager lives above this layer and provides it through an adapter
// (Keys/E2EEFieldSealer); callers hand one to EventConversion.
class FieldSealer {
public:
    virtual ~FieldSealer() = default;

    // True while a content key is held in memory.
    virtual bool isEnabled() = 0;
    // 1 a password-derived key, 2 a device key, 3 and more ring keys; 0 none.
    virtual qint64 keyVersion() = 0;
    // The sealed text ("e2ee:v…" + base64 of the box) of the text's UTF-8
    // bytes under the sealing key; nothing without a sealing key or when
    // sealing fails. Never the plain text.
    virtual std::optional<QString> sealText(const QString& text) = 0;
    // The sealed text of the object's compact JSON; nothing without a
    // sealing key or when sealing fails.
    virtual std::optional<QString> sealJSON(const QJsonObject& object) = 0;
    // The plain text of a sealed text; a text that is not sealed comes back
    // unchanged; nothing when a sealed text cannot be opened.
    virtual std::optional<QString> decryptString(const QString& text) = 0;
    // The object inside a sealed text, or parsed from a plain JSON text;
    // nothing otherwise.
    virtual std::optional<QJsonObject> openJSON(const QString& text) = 0;
};
