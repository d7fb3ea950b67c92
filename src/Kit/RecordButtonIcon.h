#pragma once

#include <QIcon>
#include <QString>

// The record button's two looks, the same on every page that records.
class RecordButtonIcon {
public:
    enum class Look { microphone, stop };

    static QIcon icon(Look look);
    // What a screen reader says of the button; the stop look says nothing.
    static QString accessibilityText(Look look);
};
