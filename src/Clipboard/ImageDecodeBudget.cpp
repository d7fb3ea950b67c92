/*
 * Sends each decode to the large or small lane by its byte count, with the limits read afresh on
 * each call; a count equal to smallDecodeBytes still goes to the small lane.
 */
#include "Clipboard/ImageDecodeBudget.h"

ImageDecodeBudget& ImageDecodeBudget::shared()
{
    static ImageDecodeBudget budget;
    return budget;
}

ImageDecodeBudget::Permit ImageDecodeBudget::acquire(qint64 bytes)
{
    if (bytes > smallDecodeBytes.load())
        return m_large.acquire(bytes, largeLaneBytes.load());
    return m_small.acquire(bytes, smallLaneBytes.load());
}

qint64 ImageDecodeBudget::heldBytes() const
{
    return m_large.heldBytes() + m_small.heldBytes();
}

int ImageDecodeBudget::waiting() const
{
    return m_large.waiting() + m_small.waiting();
}
