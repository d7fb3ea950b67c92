/*
 * An exception value made through named factories, as the constructor is private; each factory
 * fills the fields its case needs and leaves the others empty or zero. The text is rendered once,
 * during construction, and what() hands out that stored copy.
 */
#pragma once

#include <QException>
#include <QString>
#include <QStringList>

// Why an installation from the catalogue failed; description() is the text
// the user sees. Derives from QException so it crosses QFuture.
class PluginInstallError : public QException {
public:
    enum class Case { networkError, sizeLimitExceeded, invalidManifest, extractionFailed, checksumMismatch, alreadyInstalled, noManifest };

    static PluginInstallError networkError(const QString& description) { return {Case::networkError, description}; }
    static PluginInstallError sizeLimitExceeded(qint64 size) { return {Case::sizeLimitExceeded, {}, size}; }
    static PluginInstallError invalidManifest(const QStringList& problems) { return {Case::invalidManifest, {}, 0, problems}; }
    static PluginInstallError extractionFailed(const QString& description) { return {Case::extractionFailed, description}; }
    static PluginInstallError checksumMismatch() { return {Case::checksumMismatch}; }
    static PluginInstallError alreadyInstalled() { return {Case::alreadyInstalled}; }
    static PluginInstallError noManifest() { return {Case::noManifest}; }

    Case errorCase() const { return m_case; }
    qint64 size() const { return m_size; }
    QStringList problems() const { return m_problems; }
    QString description() const;

    // The pointer is into m_what, so it is good only as long as this object lives.
    const char* what() const noexcept override { return m_what.constData(); }
    // Throws by the full type, so a handler for PluginInstallError still matches after QFuture has
    // carried a clone across threads.
    void raise() const override { throw *this; }
    PluginInstallError* clone() const override { return new PluginInstallError(*this); }

private:
    PluginInstallError(Case errorCase, const QString& detail = {}, qint64 size = 0, const QStringList& problems = {})
        : m_case(errorCase), m_detail(detail), m_size(size), m_problems(problems), m_what(description().toUtf8())
    {
    }

    Case m_case;
    QString m_detail;
    qint64 m_size = 0;
    QStringList m_problems;
    // Must stay the last member: members are initialised in declaration order, and description()
    // reads the four above.
    QByteArray m_what;
};
