#pragma once

#include "Database/DatabasePool.h"

#include <QString>
#include <memory>

// Real SQLite files for tests, each one new, in the process's private test
// folder (removed with it at exit).
class TestDatabase {
public:
    // A path no database has used yet: "<stem>-<n>.sqlite".
    static QString newPath(const QString& stem = QStringLiteral("test"));
    // A pool on a new file without any table.
    static std::unique_ptr<DatabasePool> emptyPool(const QString& stem = QStringLiteral("test"));
    // A pool on a new file with every migration of the schema applied.
    static std::unique_ptr<DatabasePool> migratedPool(const QString& stem = QStringLiteral("test"));
};
