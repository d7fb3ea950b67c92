#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// A speech model that could not be fetched from the model hub: the hub
// refused or broke off, or what it sent does not check out. Derives from
// QException so it crosses QFuture.
class ModelHubError : public QException {
public:
    explicit ModelHubError(const QString& description) : m_description(description), m_what(description.toUtf8()) {}

    QString localizedDescription() const { return m_description; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    ModelHubError* clone() const override { return new ModelHubError(*this); }

private:
    QString m_description;
    QByteArray m_what;
};
