#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// The older JSON form of a clipboard item, as the earlier JSON stores hold it
// (an array of these objects). Read by the one-time import; the application
// never writes it itself.
class SerializableClipboardItem {
public:
    QUuid id;
    // Text kinds: the UTF-8 bytes of the text. Images: the UTF-8 bytes of the
    // image file's path.
    QByteArray contentData;
    QString typeRawValue;
    QDateTime timestamp;
    std::optional<QString> name;

    // One object. "id", "contentData" (base64), "typeRawValue" and
    // "timestamp" (ISO 8601 text) are required; "name" is read when present
    // and not null; other keys are ignored. On failure `error` says why.
    static std::optional<SerializableClipboardItem> fromJson(const QJsonObject& object, QString* error = nullptr);
    // A whole store: any entry that fails to decode fails the whole array.
    static std::optional<QList<SerializableClipboardItem>> decodeArray(const QByteArray& json, QString* error = nullptr);

    // The five keys, "name" left out when there is none.
    QJsonObject toJson() const;
};
