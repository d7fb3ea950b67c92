#pragma once

#include "Platform/AlertPresenter.h"

#include <QString>
#include <mutex>

// What the user is told of a picture the history does not keep: its PNG
// form is larger than an image file may be. Said in an alert, since many
// desktops show no notifications; once for each spell of such pictures, as
// the full-disk alert is, so that a page adding one after another cannot
// stack alerts. A spell begins with a picture refused and ends once a copy
// is stored with its new image file. Safe from any thread.
class PictureTooLargeAlert {
public:
    // A picture was refused. True when this refusal is the one to tell the
    // user about now.
    bool pictureRefused();
    // A copy was stored whole, with an image file written for it or not.
    void copyStored(bool wroteImageFile);

    static AlertPresenter::Alert alert(qint64 pngBytes);

    // Bytes as the alert shows them: megabytes of 1,048,576 bytes with one
    // decimal, rounded up, so that a picture one byte over the limit never
    // reads as the limit itself.
    static QString megabytes(qint64 bytes);

private:
    std::mutex m_mutex;
    bool m_inSpell = false;
};
