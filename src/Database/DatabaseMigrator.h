#pragma once

#include "DatabasePool.h"

#include <QStringList>
#include <functional>
#include <vector>

// Applies named migrations in order, each once per database file and each in
// its own transaction. Applied names are recorded in the table
// `schemaMigration` (one text column, the name, as primary key). Foreign keys
// are suspended while a migration runs and checked before it commits. A
// database whose schema differs from what the migrations build is never
// erased.
class DatabaseMigrator {
public:
    using Migration = std::function<void(Database&)>;

    static inline const QString bookkeepingTable = QStringLiteral("schemaMigration");

    void registerMigration(const QString& name, Migration migration);
    QStringList migrationNames() const;

    // Applies the pending migrations, up to and including `upTo` when given.
    // Throws the first failure; the migrations before it stay applied.
    void migrate(DatabasePool& pool, const QString& upTo = {}) const;

    static QStringList appliedMigrations(Database& db);

private:
    std::vector<std::pair<QString, Migration>> m_migrations;
};
