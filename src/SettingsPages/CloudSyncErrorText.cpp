/*
 * Rethrows a stored exception so that the first matching catch clause chooses its display text,
 * with a fixed text for types none of them knows.
 */
#include "CloudSyncErrorText.h"

#include "Keys/PairingError.h"
#include "Service/APIError.h"
#include "Service/AuthError.h"

#include <QUnhandledException>

QString CloudSyncErrorText::of(const std::exception_ptr& failure)
{
    if (!failure)
        return QString();
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& error) {
        return error.errorDescription();
    } catch (const AuthError& error) {
        return error.errorDescription();
    } catch (const PairingError& error) {
        return error.localizedDescription();
    } catch (const QUnhandledException& error) {
        // Wraps an exception of a foreign type that crossed a QFuture, so the inner one is judged
        // instead. This clause must stay above std::exception, which is a base of
        // QUnhandledException and would catch it first.
        return of(error.exception());
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown error");
}
