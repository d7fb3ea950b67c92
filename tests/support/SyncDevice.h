#pragma once

// One device in a multi-device sync test: a zx_sync_driver process with a
// fresh temporary home of its own (XDG folders, database, settings, media),
// the device id the test gives it and the fake service as its server. The
// test sends line commands and reads the JSON answer of each; while it
// waits the test's event loop keeps turning, so a FakeService in the test
// process answers the device. The process is killed when the handle goes.
//
//     SyncDevice a(QStringLiteral("device-a"));
//     QVERIFY2(a.start(service.baseURL()), qPrintable(a.lastError()));
//     QVERIFY(a.send("signin ada s3cret").value("ok").toBool());
//     const QString id = a.send("copy hello").value("id").toString();
//     QTRY_VERIFY(b.row(id));

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <optional>

class SyncDevice {
public:
    // A bound on every answer: sign-in derives a key, push and pull wait on
    // the network; a busy machine may be slow, a hung device must not hang
    // the test.
    static constexpr int answerTimeoutMs = 120'000;

    explicit SyncDevice(QString deviceId);
    ~SyncDevice();
    SyncDevice(const SyncDevice&) = delete;
    SyncDevice& operator=(const SyncDevice&) = delete;

    // Starts the driver; false (with lastError()) when it did not start.
    bool start(const QUrl& server);

    // Sends one command and returns its answer; on no answer in time, an
    // answer that is no JSON, or an ended process: {"ok": false, "error": ...}.
    QJsonObject send(const QString& command);

    // The device's event table, and one row of it (the id matched in any
    // letter case, as devices may send ids in lower case).
    QJsonArray rows();
    std::optional<QJsonObject> row(const QString& id);

    // Asks the device to quit and waits; true when it answered and ended
    // with status 0.
    bool quit();

    QString deviceId() const { return m_deviceId; }
    // The temporary folder standing in for its home.
    QString home() const { return m_home.path(); }
    QString lastError() const { return m_lastError; }

private:
    QString m_deviceId;
    QTemporaryDir m_home;
    std::unique_ptr<QProcess> m_process;
    QString m_lastError;
};
