/*
 * Migrations run in the order they were registered, all on one write connection. The names already
 * recorded are read once before the loop, and each name missing from that list is run and then
 * recorded. The record is inserted in the migration's own transaction, so both land or neither
 * does.
 */
#include "DatabaseMigrator.h"

#include <sqlite3.h>

void DatabaseMigrator::registerMigration(const QString& name, Migration migration)
{
    // Names must be unique: a repeated one runs twice in the same pass, and its second insert
    // breaks the primary key.
    m_migrations.emplace_back(name, std::move(migration));
}

QStringList DatabaseMigrator::migrationNames() const
{
    QStringList names;
    for (const auto& [name, migration] : m_migrations)
        names << name;
    return names;
}

QStringList DatabaseMigrator::appliedMigrations(Database& db)
{
    // Looking the table up first gives a database that was never migrated an empty list instead of
    // an SQL error.
    const QVariant exists = db.fetchValue(
        QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"), {bookkeepingTable});
    if (!exists.isValid())
        return {};
    QStringList names;
    for (const Row& row : db.fetchAll("SELECT identifier FROM " + bookkeepingTable))
        names << row.text("identifier");
    return names;
}

void DatabaseMigrator::migrate(DatabasePool& pool, const QString& upTo) const
{
    pool.writeWithoutTransaction([&](Database& db) {
        db.execute("CREATE TABLE IF NOT EXISTS " + bookkeepingTable + " (identifier TEXT NOT NULL PRIMARY KEY)");
        const QStringList applied = appliedMigrations(db);
        const bool foreignKeys = pool.configuration().foreignKeysEnabled;

        for (const auto& [name, migration] : m_migrations) {
            if (!applied.contains(name)) {
                // The pragma has no effect inside a transaction, so it is set around it.
                db.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
                try {
                    db.execute(QStringLiteral("BEGIN IMMEDIATE"));
                    migration(db);
                    if (foreignKeys) {
                        // The check yields a row per violation with the table name first, so one
                        // row is enough to fail.
                        const auto violation = db.fetchOne(QStringLiteral("PRAGMA foreign_key_check"));
                        if (violation)
                            throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                                                QStringLiteral("FOREIGN KEY constraint violation in table %1")
                                                    .arg(violation->value(0).toString()));
                    }
                    db.execute("INSERT INTO " + bookkeepingTable + " (identifier) VALUES (?)", {name});
                    db.execute(QStringLiteral("COMMIT"));
                } catch (...) {
                    // A failed BEGIN leaves no transaction open, and ROLLBACK would then throw and
                    // hide the first error.
                    if (db.isInTransaction())
                        db.execute(QStringLiteral("ROLLBACK"));
                    if (foreignKeys)
                        db.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
                    throw;
                }
                if (foreignKeys)
                    db.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
            }
            // Tested for applied names too: with a and b applied and upTo b, c stays pending. An
            // unknown name stops nothing.
            if (!upTo.isEmpty() && name == upTo)
                break;
        }
    });
}
