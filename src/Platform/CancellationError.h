#pragma once

#include <QException>
#include <QString>

// Work that stopped because its caller asked it to. Callers tell it apart
// from a failure: a cancelled job changes nothing and reports nothing.
// Derives from QException so it crosses QFuture.
class CancellationError : public QException {
public:
    CancellationError() = default;

    QString localizedDescription() const { return QStringLiteral("The operation was cancelled."); }

    const char* what() const noexcept override { return "The operation was cancelled."; }
    void raise() const override { throw *this; }
    CancellationError* clone() const override { return new CancellationError(*this); }
};
