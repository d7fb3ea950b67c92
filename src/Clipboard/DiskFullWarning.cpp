/*
 * Limits disk-full warnings to one per spell: copyFailed returns true for the failure that starts
 * a spell, copyStored clears the flags that keep it open, and alert builds the message.
 */
#include "DiskFullWarning.h"

#include "Database/DatabaseError.h"
#include "Platform/AppPaths.h"
#include "Platform/FileSystemError.h"

#include <cerrno>
#include <sqlite3.h>

bool DiskFullWarning::copyFailed(Write write, const std::exception& error)
{
    if (!isDiskFull(error))
        return false;
    std::lock_guard guard(m_mutex);
    // Read before the flag is set: if rows are already failing, a first image file failure joins
    // that spell and returns false.
    const bool inSpell = m_imageFilesFull || m_rowsFull;
    (write == Write::imageFile ? m_imageFilesFull : m_rowsFull) = true;
    return !inSpell;
}

void DiskFullWarning::copyStored(bool wroteImageFile)
{
    std::lock_guard guard(m_mutex);
    // A copy stored without writing an image file shows room for rows only, so an image spell
    // stays open.
    if (wroteImageFile)
        m_imageFilesFull = false;
    m_rowsFull = false;
}

bool DiskFullWarning::isDiskFull(const std::exception& error)
{
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->primaryResultCode() == SQLITE_FULL;
    if (const auto* file = dynamic_cast<const FileSystemError*>(&error))
        return file->errorNumber() == ENOSPC;
    return false;
}

AlertPresenter::Alert DiskFullWarning::alert()
{
    return {
        .title = QStringLiteral("Disk Full"),
        .informativeText = QStringLiteral("The disk is full: new copies are not being kept in the clipboard "
                                          "history.\n\nFree some space on the disk that holds ")
            + AppPaths::applicationSupportDirectory()
            + QStringLiteral("; copies are kept again as soon as there is room."),
        .style = AlertPresenter::Style::Critical,
        .buttons = {QStringLiteral("OK")},
    };
}
