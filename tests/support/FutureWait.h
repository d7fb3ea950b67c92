#pragma once

// Waiting for the service client's futures in tests on the main thread,
// where they finish: the event loop keeps turning while we wait.

#include "Platform/NetworkError.h"
#include "Service/APIError.h"
#include "Service/JSONError.h"

#include <QFuture>
#include <QString>
#include <QTest>

template <typename T>
bool finish(const QFuture<T>& future, int timeoutMs = ZX_TRY_TIMEOUT_MS)
{
    return QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs);
}

// The failure of a future as the text a caller would show: errorDescription
// for APIError, the code for a raw NetworkError; empty when it succeeded.
template <typename T>
QString failureOf(QFuture<T> future)
{
    try {
        if (!finish(future))
            return QStringLiteral("unfinished");
        future.waitForFinished(); // finished: rethrows a failure, never blocks
    } catch (const APIError& error) {
        return error.errorDescription();
    } catch (const NetworkError& error) {
        return QStringLiteral("NetworkError %1").arg(int(error.code()));
    } catch (const JSONError&) {
        return QStringLiteral("JSONError");
    } catch (...) {
        return QStringLiteral("other");
    }
    return {};
}
