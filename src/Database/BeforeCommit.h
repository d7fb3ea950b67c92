#pragma once

#include <QString>
#include <functional>

class Database;

// Work a write asks for once however often it asks (one key, one run): the
// pool runs it after the write's body, inside its transaction, just before
// the commit; a write that fails drops it.
class BeforeCommit {
public:
    static void add(Database& db, const QString& key, std::function<void(Database&)> work);
    // The pool's side.
    static void run(Database& db);
    static void drop(Database& db);
};
