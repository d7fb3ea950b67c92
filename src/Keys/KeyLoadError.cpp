/*
 * Formats a failure as kind and status: 5 gives notPersisted(5).
 */
#include "KeyLoadError.h"

QString KeyLoadError::description() const
{
    return (m_kind == Kind::unavailable ? QStringLiteral("unavailable(%1)") : QStringLiteral("notPersisted(%1)"))
        .arg(m_status);
}
