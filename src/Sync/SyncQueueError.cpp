/*
 * Maps the error's kind to fixed text; description() wraps what(), so both agree.
 */
#include "SyncQueueError.h"

const char* SyncQueueError::what() const noexcept
{
    switch (m_kind) {
    case Kind::contentKeyLocked:
        return "contentKeyLocked";
    case Kind::sealFailed:
        return "sealFailed";
    }
    // Reached only if m_kind holds no named enumerator.
    return "sealFailed";
}

QString SyncQueueError::description() const
{
    return QString::fromLatin1(what());
}
