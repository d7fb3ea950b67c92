/*
 * Limits the alert about refused pictures to one for each spell and builds its text; a single flag
 * under a mutex links refusals with stored copies, whichever threads report them.
 */
#include "PictureTooLargeAlert.h"

#include "Clipboard/ClipboardPersistence.h"

#include <utility>

namespace {
constexpr qint64 bytesPerMegabyte = 1'048'576;
}

bool PictureTooLargeAlert::pictureRefused()
{
    std::lock_guard guard(m_mutex);
    // exchange sets the flag and hands back its old value, so only the first refusal of a spell
    // finds it false and returns true.
    return !std::exchange(m_inSpell, true);
}

void PictureTooLargeAlert::copyStored(bool wroteImageFile)
{
    std::lock_guard guard(m_mutex);
    if (wroteImageFile)
        m_inSpell = false;
}

AlertPresenter::Alert PictureTooLargeAlert::alert(qint64 pngBytes)
{
    return {
        .title = QStringLiteral("Picture Not Kept"),
        .informativeText = QStringLiteral("This picture takes %1 MB as a PNG file, more than the %2 MB a picture in "
                                          "the clipboard history may take. It was not added to the history.")
                               .arg(megabytes(pngBytes), megabytes(ClipboardPersistence::maxImageBytes)),
        .style = AlertPresenter::Style::Warning,
        .buttons = {QStringLiteral("OK")},
        .cancelButton = 0,
    };
}

QString PictureTooLargeAlert::megabytes(qint64 bytes)
{
    // Adding a megabyte less one byte makes the division round up: 1,048,577 bytes give 11 tenths,
    // shown as 1.1, while 1,048,576 give 10, shown as 1.
    const qint64 tenths = (bytes * 10 + bytesPerMegabyte - 1) / bytesPerMegabyte;
    if (tenths % 10 == 0)
        return QString::number(tenths / 10);
    return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}
