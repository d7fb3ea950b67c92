#pragma once

#include <QFont>
#include <QString>

// The fonts of the Clipboard tab, sized in device-independent pixels as the
// points of the other platform are.
class ClipboardViewFonts {
public:
    static QFont system(qreal pointSize, int weight = QFont::Normal);

    // A text size setting ("listFontSize", "previewFontSize"): the stored
    // number (whole or not), 14 when absent, not a number or not above 0.
    static double sizeSetting(const QString& key);
    static constexpr double defaultSize = 14;
};
