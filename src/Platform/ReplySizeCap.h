#pragma once

#include <QtGlobal>
#include <functional>

class QNetworkReply;

// Stops a network reply whose answer passes a cap on its size, as soon as
// its declared length or the bytes received pass it (a chunked body
// declares none), instead of reading it to its end: a hostile or
// misconfigured server could otherwise fill memory.
class ReplySizeCap {
public:
    // Watches `reply` on its thread. `exempt`, when given, is asked before
    // stopping it: an answer that goes to disk as it comes is not held.
    // `byArrival` counts only the bytes received, not the declared length:
    // the body is read up to the cap before it is stopped.
    static void watch(QNetworkReply* reply, qint64 limit, std::function<bool()> exempt = {}, bool byArrival = false);
    // Whether `reply` was stopped for passing its cap.
    static bool wasStopped(const QNetworkReply* reply);
};
