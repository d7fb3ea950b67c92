#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// A reply body that is no JSON of the expected kind, thrown as it is by the
// calls that pass the parser's error to their callers unwrapped.
class JSONError : public QException {
public:
    explicit JSONError(const QString& description) : m_description(description), m_what(description.toUtf8()) {}

    QString localizedDescription() const { return m_description; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    JSONError* clone() const override { return new JSONError(*this); }

private:
    QString m_description;
    QByteArray m_what;
};
