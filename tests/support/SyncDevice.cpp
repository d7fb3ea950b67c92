/*
 * Runs a sync driver as a child process in a throwaway home and talks to it in lines: one command
 * written to its stdin, one JSON object read back from its stdout. start() has to succeed before
 * send() can reach a device; rows(), row() and quit() all go through send(). Failures of start()
 * and send() leave their text in m_lastError, which a later success does not clear.
 */
#include "BuildTree.h"
#include "EndsWithTest.h"
#include "SyncDevice.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTest>

// The folder is made here, the X's replaced by a unique suffix, but whether that worked is only
// checked in start().
SyncDevice::SyncDevice(QString deviceId)
    : m_deviceId(std::move(deviceId)), m_home(QDir::tempPath() + QStringLiteral("/zx-device-XXXXXX"))
{
}

SyncDevice::~SyncDevice()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // The killed process has to be gone before m_home is destroyed, which removes the folder
        // it was writing to.
        m_process->waitForFinished(answerTimeoutMs);
    }
}

// The home outlives the process, so a start() after quit() opens the same folders, with the
// database and settings the last run left.
bool SyncDevice::start(const QUrl& server)
{
    if (!m_home.isValid()) {
        m_lastError = QStringLiteral("no temporary home: ") + m_home.errorString();
        return false;
    }
    const QString home = m_home.path();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
                                           std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "runtime"},
                                           std::pair{"TMPDIR", "tmp"}}) {
        const QString path = home + u'/' + QLatin1String(folder);
        QDir().mkpath(path);
        environment.insert(QLatin1String(variable), path);
    }
    // XDG asks for a runtime folder that its owner alone can access (0700).
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ZX_SYNC_DEVICE_ID"), m_deviceId);
    environment.insert(QStringLiteral("ZX_SYNC_SERVER_URL"), server.toString());

    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endsWithTest(*m_process);
    m_process->start(BuildTree::built(QStringLiteral("tests/support/zx_sync_driver")), {});
    if (!m_process->waitForStarted(answerTimeoutMs)) {
        m_lastError = QStringLiteral("driver did not start: ") + m_process->errorString();
        return false;
    }
    return true;
}

QJsonObject SyncDevice::send(const QString& command)
{
    const auto failed = [this](const QString& error) {
        m_lastError = error;
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    };
    if (!m_process || m_process->state() != QProcess::Running)
        return failed(QStringLiteral("device not running"));
    m_process->write(command.toUtf8() + '\n');
    // The event loop turns while we wait: the fake service lives here.
    const bool answered = QTest::qWaitFor(
        [this] { return m_process->canReadLine() || m_process->state() != QProcess::Running; }, answerTimeoutMs);
    // The buffer decides, not the process state: after "quit" the process may already have ended
    // while its last answer still waits to be read. Without a line, answered tells an ended
    // process (true) from a timeout (false).
    if (!m_process->canReadLine()) {
        return failed(answered ? QStringLiteral("device ended during \"%1\"").arg(command)
                               : QStringLiteral("no answer to \"%1\" within %2 ms").arg(command).arg(answerTimeoutMs));
    }
    const QByteArray line = m_process->readLine();
    QJsonParseError error;
    const QJsonDocument answer = QJsonDocument::fromJson(line, &error);
    if (!answer.isObject())
        return failed(QStringLiteral("answer to \"%1\" is no JSON object: %2").arg(command, QString::fromUtf8(line)));
    if (!answer.object().value(QStringLiteral("ok")).toBool())
        m_lastError = answer.object().value(QStringLiteral("error")).toString();
    return answer.object();
}

// A failed send() has no "rows" value and so gives an empty array, the same as an empty table.
QJsonArray SyncDevice::rows()
{
    return send(QStringLiteral("rows")).value(QStringLiteral("rows")).toArray();
}

std::optional<QJsonObject> SyncDevice::row(const QString& id)
{
    for (const QJsonValue& value : rows()) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("id")).toString().compare(id, Qt::CaseInsensitive) == 0)
            return row;
    }
    return std::nullopt;
}

// A second call returns false: send() finds no running process, though the wait for the end
// succeeds at once.
bool SyncDevice::quit()
{
    if (!m_process)
        return false;
    const bool answered = send(QStringLiteral("quit")).value(QStringLiteral("ok")).toBool();
    const bool ended = QTest::qWaitFor([this] { return m_process->state() == QProcess::NotRunning; }, answerTimeoutMs);
    return answered && ended && m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}
