#pragma once

#include "Row.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// A row of the older voice table `voiceRecording`. Only the one-time import
// of older JSON stores writes it; the running program reads recordings from
// `event`.
struct VoiceRecord {
    QString id;
    QString transcription;
    std::optional<QString> audioFileName;
    double duration = 0;
    bool isFavorite = false;
    QDateTime timestamp;
    QString recordingMode = QStringLiteral("mic");
    std::optional<QString> systemAudioFileName;

    static QString databaseTableName() { return QStringLiteral("voiceRecording"); }
    static QStringList primaryKeyColumns() { return {QStringLiteral("id")}; }
    QVariantMap encode() const;
    static VoiceRecord decode(const Row& row);

    bool operator==(const VoiceRecord& other) const = default;
};
