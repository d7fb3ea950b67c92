#pragma once

#include "Row.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// A row of the older clipboard table `clipboardItem`. Only the one-time
// import of older JSON stores writes it; the running program reads clipboard
// items from `event`.
struct ClipboardRecord {
    QString id;
    std::optional<QString> contentText;
    QString type;
    std::optional<QString> imagePath;
    std::optional<QString> name;
    bool isFavorite = false;
    QDateTime timestamp;
    std::optional<QString> imageHash;

    static QString databaseTableName() { return QStringLiteral("clipboardItem"); }
    static QStringList primaryKeyColumns() { return {QStringLiteral("id")}; }
    QVariantMap encode() const;
    static ClipboardRecord decode(const Row& row);

    bool operator==(const ClipboardRecord& other) const = default;
};
