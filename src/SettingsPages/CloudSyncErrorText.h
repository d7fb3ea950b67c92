#pragma once

#include <QFuture>
#include <QString>
#include <exception>
#include <optional>

// The user-facing text of a failed account-page call: the service client's
// and the account session's own texts, the pairing service's, else the
// error's description.
class CloudSyncErrorText {
public:
    static QString of(const std::exception_ptr& failure);

    // None when `finished` holds its result; a future cancelled without a
    // failure holds none and answers "Cancelled".
    template <typename T>
    static std::optional<QString> of(QFuture<T> finished)
    {
        try {
            finished.waitForFinished();
        } catch (...) {
            return of(std::current_exception());
        }
        if (finished.isCanceled())
            return QStringLiteral("Cancelled");
        return std::nullopt;
    }
};
