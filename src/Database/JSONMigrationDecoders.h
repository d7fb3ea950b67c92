#pragma once

#include "SyncOperationRecord.h"
#include "VoiceRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

// How the import reads the entries of the older JSON stores. Their entry
// types belong to the clipboard, the voice library and the sync queue, above
// this layer; the launch hands these functions over, and the import sees only
// the fields it stores. Each function decodes a whole file: one entry that
// does not decode fails the file (no value, `error` says why).
struct JSONMigrationDecoders {
    // An older clipboard entry: the history and the favourites.
    struct ClipboardEntry {
        QString id; // canonical upper-case UUID text
        QByteArray contentData;
        QString typeRawValue;
        QDateTime timestamp;
        std::optional<QString> name;
    };
    // A queued operation as its row (without a file copy) and its bytes.
    struct SyncEntry {
        SyncOperationRecord record;
        std::optional<QByteArray> bytes;
    };

    template <class T>
    using Decoder = std::function<std::optional<std::vector<T>>(const QByteArray& json, QString* error)>;

    Decoder<ClipboardEntry> clipboardItems;
    // Recordings as rows of the older voice table.
    Decoder<VoiceRecord> voiceRecordings;
    Decoder<SyncEntry> syncOperations;
};
