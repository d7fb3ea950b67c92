#pragma once

#include <QString>

// One copy of the application per user: the first copy holds an exclusive
// lock on the file beside the database for its whole life; a later copy
// asks it to show its window and stops before touching the database.

// The request a second copy sends to the running one.
inline constexpr char showWindowNotificationName[] = "pro.korvinta.Quarvelline.showWindow";

// True when this process holds the lock at `path` afterwards, or when the
// file cannot be opened at all (the launch then goes on unprotected); false
// when another process holds it. The lock file's folder is created first.
// Once taken, the lock stays until the process ends; later calls return true
// without touching the file.
bool acquireSingleInstanceLock(const QString& path);

// Takes the lock beside the database; when another copy holds it, asks that
// copy to show its window, brings it forward and returns true: the caller
// then terminates. False when this process now owns the lock.
bool handOverToRunningInstance();

// Tests only: closes the descriptor (releasing the lock) so that the next
// acquire starts afresh.
void forgetSingleInstanceLockForTesting();
