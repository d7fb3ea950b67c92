#pragma once

#include "Platform/AlertPresenter.h"

#include <exception>
#include <mutex>

// Whether to tell the user now that copies are being lost to a full disk:
// once for each spell of it, not once per copy (a full disk fails every
// copy). A copy's store writes its image file (images only), then its row;
// a spell begins with the first of these writes that fails for lack of room,
// and ends once a copy is stored whole after the same kind of write failed.
// A stored row alone is no proof of room, since the database reuses the room
// of its write-ahead log: rows may still go in while image files fail, and
// such rows end no spell that an image file began. A copy stored with its
// new image file proves room and ends any spell. Failures for any other
// cause neither warn nor end a spell. Safe from any thread.
class DiskFullWarning {
public:
    enum class Write { imageFile, row };

    // A copy was not stored: `write` failed with `error`. True when this
    // failure is the one to warn about now.
    bool copyFailed(Write write, const std::exception& error);
    // A copy was stored whole, with an image file written for it or not.
    void copyStored(bool wroteImageFile);

    // Whether the error says the disk (or the database's file) is full:
    // SQLite's SQLITE_FULL, or a file write that failed with ENOSPC.
    static bool isDiskFull(const std::exception& error);

    // The alert that tells the user, with the folder that is out of room.
    static AlertPresenter::Alert alert();

private:
    std::mutex m_mutex;
    bool m_imageFilesFull = false;
    bool m_rowsFull = false;
};
