#pragma once

// What the benchmark programs share: their main, the database files they
// open and remove, and the clipboard texts they store.

#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Platform/UUIDString.h"
#include "TestEnvironment.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <benchmark/benchmark.h>
#include <functional>

// Runs the benchmarks of this program inside a Qt application object, after
// the private data, config and temporary folders are set up (before anything
// reads a path). `prepare` runs once the application object exists and
// before the first benchmark.
template <class Application>
int runBenchmarks(int argc, char** argv, const std::function<void()>& prepare = {})
{
    TestEnvironment::setUp();
    Application application(argc, argv);
    if (prepare)
        prepare();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#define ZX_BENCH_MAIN(Application)                                                                                     \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        return runBenchmarks<Application>(argc, argv);                                                                 \
    }

// A database file with its write-ahead log and shared-memory companions.
inline void removeDatabase(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QString::fromLatin1(suffix));
}

// The pool settings the application opens its database with.
inline DatabaseConfiguration launchConfiguration()
{
    DatabaseConfiguration configuration;
    configuration.busyTimeoutSeconds = DatabaseManager::busyTimeoutSeconds;
    return configuration;
}

// Words of everyday clipboard texts; each benchmark adds its own.
inline QStringList everydayWords()
{
    return QStringLiteral("the this that then there these those they their think through thanks "
                          "meeting project deadline invoice address password server deploy branch "
                          "commit review design report update version release build test error "
                          "customer order payment shipping delivery schedule tomorrow morning evening "
                          "link document folder image screenshot note reminder call email message")
        .split(u' ');
}

// Text number `number` of `size` characters, made of everyday words: each
// number starts its own run of them.
inline QString everydayText(int number, int size)
{
    static const QStringList words = everydayWords();
    QString text = QStringLiteral("%1 ").arg(number);
    for (int w = number; text.size() < size; ++w)
        text += words[w % words.size()] + u' ';
    text.truncate(size);
    return text;
}

// A copied text as the clipboard stores it.
inline EventRecord clipboardTextEvent(const QString& text, const QDateTime& createdAt, const QJsonObject& metadata)
{
    EventRecord record;
    record.id = UUIDString::newString();
    record.channel = EventRecord::clipboardChannel;
    record.type = QStringLiteral("text");
    record.sourceDevice = QStringLiteral("mac-BENCH001");
    record.sourcePlugin = QStringLiteral("clipboard");
    record.content = text;
    record.metadata = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    record.createdAt = createdAt;
    record.updatedAt = createdAt;
    record.createdMs = createdAt.toMSecsSinceEpoch();
    record.sizeBytes = text.toUtf8().size();
    return record;
}
