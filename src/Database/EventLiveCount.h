#pragma once

#include "Database.h"

#include <QString>
#include <optional>

// How many live (not deleted) rows of the event table a channel holds, of one
// type when given: what the Clipboard and Screenshots pages watch. Read from
// the counts the writes keep beside the table (eventLiveCount, kept by
// triggers), so it costs the same at any size of the history.
class EventLiveCount {
public:
    static qint64 of(Database& db, const QString& channel, const std::optional<QString>& type = std::nullopt)
    {
        QString sql = QStringLiteral("SELECT COALESCE(SUM(liveCount), 0) FROM eventLiveCount WHERE channel = ?");
        QVariantList arguments{channel};
        if (type) {
            sql += QStringLiteral(" AND type = ?");
            arguments << *type;
        }
        return db.fetchValue(sql, arguments).toLongLong();
    }
};
