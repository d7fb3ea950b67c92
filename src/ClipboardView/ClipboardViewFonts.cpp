/*
 * Builds the tab's fonts, rounding sizes to whole pixels: 12.5 gives 13.
 */
#include "ClipboardView/ClipboardViewFonts.h"

QFont ClipboardViewFonts::system(qreal pointSize, int weight)
{
    QFont font;
    font.setPixelSize(qRound(pointSize));
    font.setWeight(QFont::Weight(weight));
    return font;
}
