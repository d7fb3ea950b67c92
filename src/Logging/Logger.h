#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>

// The one debug log. Every line goes to standard output, the system log and
// Quarvelline_Debug.log in the application folder; the file is rotated at
// each start (two older copies) and cut to its last MiB when it grows past
// 2 MiB. Call it through LOG(...), which captures the call site.
class Logger {
public:
    static constexpr qint64 maxLogSize = 2'097'152;
    static constexpr qint64 truncateToSize = 1'048'576;
    static constexpr qint64 checkInterval = 102'400;
    static inline const QByteArray truncationMarker = QByteArrayLiteral("... [log truncated] ...\n");

    static Logger& shared();

    // A logger writing into the given folder; shared() uses the application
    // folder. Creation rotates the earlier files and writes the start banner.
    explicit Logger(const QString& folder);

    void log(const QString& message, const char* file, const QString& function, int line);

    QString logFilePath() const { return m_logFile; }
    qint64 bytesWrittenSinceCheck() const;

    // The category of a source file path, as written into each line: the
    // fixed table's for the files it names and for files of src/ holding
    // part of their code (a named file plus a capitalised suffix, such as
    // ImagesViewControllerLayout, and MarketplaceHandler, the marketplace
    // page's own code); "Core" for every other file.
    static QString categoryFor(const QString& sourcePath);
    // The line as written, without the time (tests build the expected text).
    static QString formatLine(const QString& time, const char* file, int line, const QString& function,
                              const QString& message);

    void checkLogSize();

    // Replaces the whole file with `content` (atomically), between two
    // appends: a line written meanwhile lands wholly before or after it.
    bool replaceLog(const QByteArray& content);

    // The bare name of the function a log call sits in, as "push()": taken
    // from the compiler's full signature, so that a call inside a lambda is
    // named after the function that holds the lambda.
    static QString functionName(const char* signature);

private:
    void postLogUpdated();

    QString m_logFile;
    QString m_dateFormat;
    mutable std::mutex m_appendMutex;
    qint64 m_bytesWrittenSinceCheck = 0;
    // Set while a "LogUpdated" post waits on the main queue, so that a burst
    // of lines queues one post instead of one per line. Shared with that post
    // because the logger may be gone by the time it runs.
    std::shared_ptr<std::atomic_bool> m_updatePending = std::make_shared<std::atomic_bool>(false);
};

// The calling function as the log shows it, e.g. "push()".
#define ZX_FUNCTION_NAME (::Logger::functionName(std::source_location::current().function_name()))

#define LOG(message) ::Logger::shared().log((message), __FILE__, ZX_FUNCTION_NAME, __LINE__)
