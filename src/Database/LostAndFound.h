#pragma once

#include "DatabasePages.h"

#include <QSet>
#include <QStringList>
#include <functional>

class Database;

// The rows a salvage finds on table leaf pages that no tree of the file
// reaches any more (a damaged interior page hides every leaf below it,
// whole as they are), each given to the table whose columns it fits.
class LostAndFound {
public:
    // A found row of `table`, its values in the order of `recordColumns`
    // (the table's columns in record order; empty for the row-number column,
    // an INTEGER PRIMARY KEY, which a record holds as NULL).
    using Handler = std::function<void(const QString& table, const QStringList& recordColumns, DatabasePages::FoundRow&& row)>;

    // The rows outside every tree of `pages` (as `trees` lists them), whose
    // list of tables `source` (a connection to that file) reads, handed to
    // `onRow` as they are found. Only a table whose tree is broken can have
    // lost a leaf: one whose pages do not lay out as a tree, or one of
    // `damagedTables`, where SQLite met damage or whose tree reaches a page
    // of another. A row goes to the one of those whose declared columns it
    // fits (a date in a DATETIME column, 0 or 1 in a BOOLEAN one, text in a
    // TEXT one) better than any other; one that fits two alike goes nowhere
    // rather than into the wrong one; one that fits a table not among
    // `keptTables` (those whose rows are copied) best is rebuilt from
    // others and goes nowhere, uncounted. The leaves the trees of
    // `damagedTables` still reach are read too, each row that fits its
    // table going to it, and a leaf two trees reach gives each row to the
    // one of their tables it fits alone. Returns how many went nowhere for
    // fitting two alike.
    static qint64 rowsOutsideTrees(Database& source, const DatabasePages& pages, const DatabasePages::Unreached& trees,
                                   const QSet<QString>& keptTables, const QSet<QString>& damagedTables, const Handler& onRow);

    // Every row on every table leaf of `pages` (its list of tables not to
    // be trusted), given by the same rule to the `keptTables` of `schema`,
    // a database of the schema the file was written in. Returns how many
    // fitted two tables alike.
    static qint64 rowsOfEveryLeaf(Database& schema, const DatabasePages& pages, const QSet<QString>& keptTables,
                                  const Handler& onRow);
};
