#pragma once

#include "Platform/AlertPresenter.h"

#include <QString>

// What the user is told of a picture the history does not keep: its PNG
// form is larger than an image file may be. Said in an alert, since many
// desktops show no notifications.
class PictureTooLargeAlert {
public:
    PictureTooLargeAlert() = delete;

    static AlertPresenter::Alert alert(qint64 pngBytes);

    // Bytes as the alert shows them: megabytes of 1,048,576 bytes with one
    // decimal, rounded up, so that a picture one byte over the limit never
    // reads as the limit itself.
    static QString megabytes(qint64 bytes);
};
