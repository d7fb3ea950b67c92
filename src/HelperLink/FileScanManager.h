#pragma once

#include "HelperLink/HelperClient.h"
#include "Platform/Dispatch.h"

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <functional>

class Database;
class DatabasePool;

// Feeds the file index from the companion helper: asks for a full scan when
// the link opens (at most once an hour), and writes the scan results, folder
// updates and application launches the helper reports. Every write runs off
// the main thread, in arrival order, and is followed by "FilesDataDidChange",
// posted from the thread that did it.
class FileScanManager : public QObject, public HelperClientDelegate {
    Q_OBJECT
public:
    static FileScanManager& shared();
    // Writes into the given pool (tests); without one, into the application's
    // database.
    explicit FileScanManager(DatabasePool* pool = nullptr, QObject* parent = nullptr);

    // When the last full scan was imported (a date in the user defaults).
    static inline const QString lastScanKey = QStringLiteral("filesLastHelperScanAt");
    // The minimum age of that time before the next full scan is asked for.
    static constexpr double scanInterval = 3600.0;
    static inline const QString filesDataDidChangeNotification = QStringLiteral("FilesDataDidChange");

    // The wait between the link opening and the scan request; tests shorten it.
    static constexpr int scanRequestDelayMs = 2000;
    int scanRequestDelay = scanRequestDelayMs;
    // Where the scan request goes; empty means the helper link's sendRaw.
    std::function<void(const QString& frame)> frameSender;

    void helperDidConnect() override;
    void helperDidDisconnect() override;
    void helperDidReceiveMessage(const QString& text) override;

    // Waits until every frame received so far is written (tests).
    void waitForImports() { m_imports.drain(); }

private:
    DatabasePool& pool() const;
    void requestScan();

    // The frame's work, on a worker thread: parsing included, because a full
    // scan's frame is too large to parse on the main thread.
    static void takeFrame(DatabasePool& pool, const QString& text);
    // Merges the entries in one transaction; returns how many had a path.
    static int importEntries(Database& db, const QJsonArray& entries);
    static void importScanResult(DatabasePool& pool, const QJsonArray& entries);
    static void applyDelta(DatabasePool& pool, const QJsonArray& entries, const QString& dir);
    static void recordAppLaunch(DatabasePool& pool, const QString& path);

    DatabasePool* m_pool = nullptr;
    // Frames are written one after another in the order they came: a
    // folder update must not overtake the scan result it follows.
    SerialQueue m_imports{QStringLiteral("FileScanManager.imports")};
};
