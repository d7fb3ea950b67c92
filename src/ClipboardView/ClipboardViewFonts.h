#pragma once

#include <QFont>

// The fonts of the Clipboard tab, sized in device-independent pixels as the
// points of the other platform are.
class ClipboardViewFonts {
public:
    static QFont system(qreal pointSize, int weight = QFont::Normal);
};
