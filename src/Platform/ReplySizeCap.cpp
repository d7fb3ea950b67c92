/*
 * Aborts a network reply once its declared or received size passes a limit. Both signals feed one
 * check, and a property on the reply records the stop for wasStopped().
 */
#include "Platform/ReplySizeCap.h"

#include <QNetworkReply>

namespace {

const char* const stoppedProperty = "zxStoppedForSize";

} // namespace

void ReplySizeCap::watch(QNetworkReply* reply, qint64 limit, std::function<bool()> exempt, bool byArrival)
{
    auto stopPast = [reply, limit, exempt = std::move(exempt)](qint64 size) {
        // A size equal to the limit still passes.
        if (size <= limit || wasStopped(reply) || (exempt && exempt()))
            return;
        // Marked before abort(), which emits finished() itself, so handlers of that signal already
        // see wasStopped() as true.
        reply->setProperty(stoppedProperty, true);
        reply->abort();
    };
    if (!byArrival)
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, stopPast] {
            if (const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader); declared.isValid())
                stopPast(declared.toLongLong());
        });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [stopPast](qint64 received, qint64) { stopPast(received); });
}

bool ReplySizeCap::wasStopped(const QNetworkReply* reply)
{
    return reply->property(stoppedProperty).toBool();
}
