#include "PageReply.h"

#include "Platform/Dispatch.h"

void PageReply::later(const QString& function, const QJsonArray& arguments) const
{
    // The copy carries the weak page along; it is read on the main thread only.
    Dispatch::mainAsync([reply = *this, function, arguments] { reply.now(function, arguments); });
}
