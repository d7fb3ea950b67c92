#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Leaves traces of crashes on disk, independent of any reporting service:
// a session marker that exists exactly while the application runs (so the
// next launch can tell the previous run did not end cleanly), one text file
// per uncaught exception or fatal signal, and only the newest twenty of
// those files. Everything lives in Quarvelline/crashes inside the
// application folder, located afresh on every call.
class CrashReporter {
public:
    static constexpr int maxCrashFiles = 20;

    // Creates the folder, warns in the debug log when the previous run left
    // its marker behind, creates a fresh marker, installs the uncaught
    // exception and fatal-signal handlers, then prunes old crash files.
    // Main thread, once per run.
    static void install();
    // Removes the session marker; called when the application terminates.
    static void markCleanExit();

    static QString crashesDirectory();
    // The session marker's path ("session-open" in the crashes folder).
    static QString sessionMarkerURL();

    // Writes "crash-<time>.txt" for one uncaught exception, atomically; the
    // folder is not created here and every failure is ignored. Time comes
    // from Clock::now(), the version from the application object ("?" when
    // it has none).
    static void writeCrashReport(const QString& name, const std::optional<QString>& reason,
                                 const QStringList& callStackSymbols);

    // Seconds since the epoch as "yyyy-MM-ddTHH:mm:ssZ" (UTC) plus a NUL, in
    // exactly 21 bytes of the caller's buffer. Async-signal-safe, so the
    // signal handlers can name their files the same way.
    static void formatCrashTime(long long epochSeconds, char* out);
};
