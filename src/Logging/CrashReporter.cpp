/*
 * Leaves a text report when the process dies and notes at startup whether the last session ended
 * cleanly. An uncaught exception is reported from the terminate handler, which still uses Qt; a
 * fatal signal is reported from a handler limited to buffers filled at install time. Both paths
 * produce the same layout and file naming, and the terminate path switches off the signal path for
 * its own abort. A marker file exists from installation until a clean exit is recorded, so finding
 * one at startup means the previous session never got that far.
 */
#include "CrashReporter.h"

#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Bounds the frame arrays, which live on the stack; deeper stacks are cut off here.
constexpr int kMaxFrames = 128;

// Everything the signal handlers need that would otherwise take Qt or the
// heap is prepared here at install time; the handlers only read it.
char g_folder[PATH_MAX];
// Both lengths leave out the closing NUL.
size_t g_folderLength = 0;
char g_prefix[512];
size_t g_prefixLength = 0;
// Nonzero only while both buffers hold complete text.
volatile sig_atomic_t g_signalReportReady = 0;
// Never cleared: the first fatal signal claims it for the rest of the process.
std::atomic_flag g_signalHandling = ATOMIC_FLAG_INIT;

QString versionText()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("?") : version;
}

// Shared by both kinds of report. The signal path keeps the copy made at install, so the
// application version must be set before that.
QString firstLinePrefix()
{
    return "Zephraxis " + versionText() + " uncaught exception at ";
}

// Appends a NUL-terminated string to a fixed buffer; false when it does not fit.
bool append(char* buffer, size_t capacity, size_t& length, const char* text, size_t textLength)
{
    // The extra 1 is for the NUL: with capacity 512 and length 500, 11 more characters fit and 12
    // do not. A refused text leaves the buffer as it was.
    if (length + textLength + 1 > capacity)
        return false;
    std::memcpy(buffer + length, text, textLength);
    length += textLength;
    buffer[length] = '\0';
    return true;
}

bool append(char* buffer, size_t capacity, size_t& length, const char* text)
{
    return append(buffer, capacity, length, text, std::strlen(text));
}

// write() may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; on another error the rest is dropped, as a dying process has
// nobody to tell.
void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= size_t(written);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, std::strlen(text));
}

const char* signalName(int signo)
{
    switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Async-signal-safe: no heap, no stdio, no Qt, no locks.
void writeSignalReport(int signo)
{
    if (!g_signalReportReady)
        return;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Twenty characters, as in "1970-01-01T00:00:00Z", and the NUL.
    char stamp[21];
    CrashReporter::formatCrashTime(now.tv_sec, stamp);

    char finalPath[PATH_MAX + 64];
    char tempPath[PATH_MAX + 64];
    size_t finalLength = 0;
    size_t tempLength = 0;
    // The file is written under a name that pruning never counts, then
    // renamed, so a half-written report never shows up as a crash file.
    if (!append(finalPath, sizeof finalPath, finalLength, g_folder, g_folderLength) ||
        !append(finalPath, sizeof finalPath, finalLength, "/crash-") ||
        !append(finalPath, sizeof finalPath, finalLength, stamp) ||
        !append(finalPath, sizeof finalPath, finalLength, ".txt") ||
        !append(tempPath, sizeof tempPath, tempLength, g_folder, g_folderLength) ||
        !append(tempPath, sizeof tempPath, tempLength, "/.crash-") ||
        !append(tempPath, sizeof tempPath, tempLength, stamp) ||
        !append(tempPath, sizeof tempPath, tempLength, ".tmp"))
        return;

    // O_TRUNC empties a leftover temporary file with the same stamp; mode 0600 keeps the report to
    // its owner.
    const int fd = ::open(tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;

    char number[12];
    // Converted by hand because the printf family is not async-signal-safe. Digits come out lowest
    // first, so 42 gives "24" and is then turned round.
    size_t digits = 0;
    char reversed[12];
    unsigned value = unsigned(signo);
    do {
        reversed[digits++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && digits < sizeof reversed);
    for (size_t i = 0; i < digits; ++i)
        number[i] = reversed[digits - 1 - i];
    number[digits] = '\0';

    writeAll(fd, g_prefix, g_prefixLength);
    writeText(fd, stamp);
    writeText(fd, "\nName: ");
    writeText(fd, signalName(signo));
    writeText(fd, "\nReason: fatal signal ");
    writeText(fd, number);
    writeText(fd, "\n\n");

    void* frames[kMaxFrames];
    // Uses the stack array, and includes the handler's own frames at the top.
    const int frameCount = ::backtrace(frames, kMaxFrames);
    if (frameCount > 0) {
        ::backtrace_symbols_fd(frames, frameCount, fd);
        // Each symbol ends in a line feed; the report has none after the last.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end > 0) {
            [[maybe_unused]] const int truncated = ::ftruncate(fd, end - 1);
        }
    }
    ::close(fd);
    ::rename(tempPath, finalPath);
}

// Used before the process is ended on purpose, so that the signal then kills it instead of
// entering the handler again.
void restoreDefaultAction(int signo)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

void onFatalSignal(int signo)
{
    // One report per process: a second thread that faults meanwhile waits
    // here until the first one ends the process.
    if (g_signalHandling.test_and_set()) {
        // pause() returns after any handled signal, hence the loop.
        for (;;)
            ::pause();
    }
    writeSignalReport(signo);
    // The signal is blocked while its handler runs, so the one raised next stays pending until
    // this function returns. The default action then ends the process, and its parent sees the
    // real signal as the cause.
    restoreDefaultAction(signo);
    ::raise(signo);
}

QString demangled(const char* mangled)
{
    int status = 0;
    // The result is allocated with malloc and must be freed; it is null on failure, when the
    // mangled name is used instead.
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const QString name = QString::fromUtf8(status == 0 && readable ? readable : mangled);
    std::free(readable);
    return name;
}

QStringList currentCallStack()
{
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    QStringList symbols;
    if (char** texts = ::backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i)
            symbols << QString::fromUtf8(texts[i]);
        // The strings lie in the same block as the array, so one free releases them all.
        std::free(texts);
    }
    return symbols;
}

[[noreturn]] void onTerminate()
{
    // Lets one thread write the exception report; a later or nested call goes straight to abort().
    static std::atomic_bool entered = false;
    // Null when no exception is being handled.
    const std::type_info* type = abi::__cxa_current_exception_type();
    // Terminating without an exception in flight is left to the SIGABRT
    // handler, which records it when abort() runs below.
    if (type && !entered.exchange(true)) {
        std::optional<QString> reason;
        // Throwing the exception again is the way to reach its what() text. A type not derived
        // from std::exception leaves the reason empty, which the report shows as "-".
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& exception) {
            reason = QString::fromUtf8(exception.what());
        } catch (...) {
        }
        CrashReporter::writeCrashReport(demangled(type->name()), reason, currentCallStack());
        // abort() below must not write a second report over this one.
        restoreDefaultAction(SIGABRT);
    }
    std::abort();
}

void installHandlers(const QString& folder)
{
    // Cleared first, so that on a repeated install a signal arriving while the buffers change
    // writes no report. It also stays 0 if either text does not fit; the handlers are installed
    // even so, but a signal then leaves no file.
    g_signalReportReady = 0;
    const QByteArray folderBytes = QFile::encodeName(folder);
    const QByteArray prefixBytes = firstLinePrefix().toUtf8();
    g_folderLength = 0;
    g_prefixLength = 0;
    if (append(g_folder, sizeof g_folder, g_folderLength, folderBytes.constData(), size_t(folderBytes.size())) &&
        append(g_prefix, sizeof g_prefix, g_prefixLength, prefixBytes.constData(), size_t(prefixBytes.size())))
        g_signalReportReady = 1;

    // backtrace() loads its unwinder on first use, which allocates; do that
    // now rather than inside a signal handler.
    void* frame[1];
    ::backtrace(frame, 1);

    std::set_terminate(onTerminate);

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // Blocks the other fatal signals in this thread while one is being handled, so that reports do
    // not nest.
    for (int signo : kFatalSignals)
        sigaddset(&action.sa_mask, signo);
    for (int signo : kFatalSignals)
        ::sigaction(signo, &action, nullptr);
}

// Keeps the newest maxCrashFiles entries. Files without the prefix, such as the session marker,
// are neither counted nor removed.
void pruneCrashFiles(const QString& folder)
{
    QDir dir(folder);
    if (!dir.exists())
        return;
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::NoSort);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& name) { return !name.startsWith(QLatin1String("crash-")); }),
                names.end());
    // The time in the name sorts as text, newest first.
    std::sort(names.begin(), names.end(), std::greater<QString>());
    for (qsizetype i = CrashReporter::maxCrashFiles; i < names.size(); ++i)
        QFile::remove(dir.filePath(names[i]));
}

} // namespace

QString CrashReporter::crashesDirectory()
{
    return AppPaths::applicationSupportDirectory() + "/crashes";
}

QString CrashReporter::sessionMarkerURL()
{
    return crashesDirectory() + "/session-open";
}

// The order matters: the folder must exist before anything is written into it, and the old marker
// must be looked for before the new one is made, or every start would seem to follow a crash.
void CrashReporter::install()
{
    const QString folder = crashesDirectory();
    QDir().mkpath(folder);

    if (QFileInfo::exists(sessionMarkerURL()))
        LOG(QStringLiteral("[Crash] Previous session did not exit cleanly - see Quarvelline_Debug.log.1 and crashes/"));

    // Only the file's existence counts, so it stays empty.
    QFile marker(sessionMarkerURL());
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        marker.close();

    installHandlers(folder);
    pruneCrashFiles(folder);
}

// Must be reached on every orderly exit, or the next start logs an unclean one.
void CrashReporter::markCleanExit()
{
    QFile::remove(sessionMarkerURL());
}

// Allocates and uses Qt, so it must not be called from a signal handler. Failures are silent.
void CrashReporter::writeCrashReport(const QString& name, const std::optional<QString>& reason,
                                     const QStringList& callStackSymbols)
{
    char stamp[21];
    formatCrashTime(Clock::now().toSecsSinceEpoch(), stamp);
    const QString time = QString::fromLatin1(stamp);

    const QString text = firstLinePrefix() + time + "\nName: " + name + "\nReason: " +
                         reason.value_or(QStringLiteral("-")) + "\n\n" + callStackSymbols.join(QLatin1Char('\n'));

    // The report appears under its final name only at commit; if an earlier step fails, the
    // temporary file is discarded. Permissions are narrowed before any text goes in.
    QSaveFile file(crashesDirectory() + "/crash-" + time + ".txt");
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        file.write(text.toUtf8()) >= 0)
        file.commit();
}

// Writes UTC time into `out`, which must hold 21 bytes. It needs only integer arithmetic, so the
// signal path can call it too.
void CrashReporter::formatCrashTime(long long epochSeconds, char* out)
{
    long long days = epochSeconds / 86400;
    long long secondOfDay = epochSeconds % 86400;
    // Division rounds toward zero, so times before 1970 need a correction: -1 becomes second 86399
    // of day -1, which is 1969-12-31T23:59:59Z.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }

    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const long long z = days + 719468;
    // An era is 400 years, or 146097 days. The adjustment rounds down for negative values, so z =
    // -1 lands in era -1 and dayOfEra stays within 0 to 146096.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the era's final
    // day: 145999 / 365 gives year 399, where 146000 would give 400.
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months from March on repeat in groups of five with 153 days, and 0 means March. For
    // 1970-01-01, dayOfYear is 306, so this is 1532 / 153 = 10 and the day is 306 - 306 + 1 = 1.
    const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const long long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    // January and February belong to the March-based year before: 369 + 4 * 400 + 1 = 1970.
    long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0)
        year = -year;

    // Fills the field from the right and pads with zeros, so month 3 in width 2 becomes "03". The
    // fixed widths are what let file names sort by time.
    auto put = [&out](int at, long long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out[at + i] = char('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year % 10000, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = 'T';
    // Second 45296 of the day gives 12 here, then 754 % 60 = 34 and 56, so 12:34:56.
    put(11, secondOfDay / 3600, 2);
    out[13] = ':';
    put(14, secondOfDay / 60 % 60, 2);
    out[16] = ':';
    put(17, secondOfDay % 60, 2);
    out[19] = 'Z';
    out[20] = '\0';
}
