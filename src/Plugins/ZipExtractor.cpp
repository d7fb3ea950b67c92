/*
 * Unpacks an archive in two passes. The first turns each entry's name into path components through
 * checkEntry, and one refusal ends the call with the destination untouched. The second hands the
 * accepted entries in archive order to writeEntry, which walks down from the destination's
 * descriptor one folder at a time and copies the data. One byte total runs through the whole
 * second pass, and errors travel up as texts.
 */
#include "ZipExtractor.h"

#include <QByteArray>
#include <QList>
#include <QScopeGuard>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
};

// Reads errno, so call it right after the system call that failed, before another one can
// overwrite the code.
QString systemError(const QString& what)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

QString archiveError(zip_t* archive)
{
    return QString::fromUtf8(zip_strerror(archive));
}

struct Entry {
    zip_uint64_t index = 0;
    QByteArray name;
    QList<QByteArray> components;
    bool directory = false;
    bool executable = false;
};

// The entry's path pieces, or an explanation of why it may not be unpacked.
QString checkEntry(zip_t* archive, zip_uint64_t index, Entry& entry)
{
    // The raw flag gives the name's bytes as stored, without conversion, so the checks see the
    // same bytes that later name the file on disk.
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw)
        return archiveError(archive);
    entry.index = index;
    entry.name = QByteArray(raw);
    const QString shown = QString::fromUtf8(entry.name);
    if (entry.name.isEmpty() || entry.name.startsWith('/') || entry.name.contains('\\'))
        return QStringLiteral("unsafe entry name '%1'").arg(shown);
    entry.directory = entry.name.endsWith('/');
    // "a/b/" loses its final slash and gives a and b; without that cut the split would end in an
    // empty component and the loop would refuse every folder entry. "a//b" still has an empty
    // piece and is refused.
    entry.components = (entry.directory ? entry.name.chopped(1) : entry.name).split('/');
    for (const QByteArray& component : entry.components) {
        if (component.isEmpty() || component == "." || component == "..")
            return QStringLiteral("unsafe entry name '%1'").arg(shown);
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return archiveError(archive);
    if (system == ZIP_OPSYS_UNIX) {
        // The upper 16 bits hold the Unix mode: 0x81ED0000 gives octal 100755, a regular file with
        // execute bits, so executable becomes true.
        const mode_t mode = attributes >> 16;
        const mode_t type = mode & S_IFMT;
        // Archivers that record no type leave it 0.
        if (type != 0 && type != S_IFREG && type != S_IFDIR)
            return QStringLiteral("entry '%1' is not a regular file or folder").arg(shown);
        // The recorded type and the trailing slash must agree, since writeEntry goes by the slash
        // alone when it makes a folder or a file.
        if ((type == S_IFDIR) != entry.directory && type != 0)
            return QStringLiteral("entry '%1' is not a regular file or folder").arg(shown);
        entry.executable = (mode & 0111) != 0;
    }
    return {};
}

// The folder `name` inside `parent`, made when missing; never follows a link.
int openFolder(int parent, const QByteArray& name, QString& error)
{
    // An existing name is no error here, because several entries can share a folder; the open
    // below then fails if it is a link or a file. O_NOFOLLOW covers only the last component of a
    // path, which is why names come in one at a time.
    if (::mkdirat(parent, name.constData(), 0755) != 0 && errno != EEXIST) {
        error = systemError(QStringLiteral("cannot create folder '%1'").arg(QString::fromUtf8(name)));
        return -1;
    }
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        error = systemError(QStringLiteral("cannot open folder '%1'").arg(QString::fromUtf8(name)));
    return fd;
}

QString writeEntry(zip_t* archive, int root, const Entry& entry, qint64& written, const ZipExtractor::Limits& limits)
{
    QString error;
    Descriptor folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    // For a/b/c.txt this is 2: a and b are opened and c.txt is created in b. For the folder entry
    // a/b/ it is also 2, and the work ends after the walk.
    const qsizetype folderCount = entry.directory ? entry.components.size() : entry.components.size() - 1;
    for (qsizetype i = 0; i < folderCount; ++i) {
        Descriptor next(openFolder(folder.fd, entry.components[i], error));
        if (next.fd < 0)
            return error;
        // After the swap next holds the parent and closes it at the end of this pass, while folder
        // keeps the child.
        std::swap(folder.fd, next.fd);
    }
    if (entry.directory)
        return {};

    const mode_t mode = entry.executable ? 0755 : 0644;
    Descriptor out(::openat(folder.fd, entry.components.last().constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0)
        return systemError(QStringLiteral("cannot create '%1'").arg(QString::fromUtf8(entry.name)));
    // The process's umask must not change the mode.
    ::fchmod(out.fd, mode);

    zip_file_t* file = zip_fopen_index(archive, entry.index, 0);
    if (!file)
        return archiveError(archive);
    char buffer[64 * 1024];
    QString failure;
    for (;;) {
        // A checksum mismatch shows as a negative count only after the data was read, so a damaged
        // entry can leave its file behind.
        const zip_int64_t count = zip_fread(file, buffer, sizeof buffer);
        if (count < 0) {
            failure = QString::fromUtf8(zip_file_strerror(file));
            break;
        }
        if (count == 0)
            break;
        // This is the caller's total over all entries. It grows before the block goes out, so the
        // block that crosses the limit is not written; exactly maxBytes still passes.
        written += count;
        if (written > limits.maxBytes) {
            failure = QStringLiteral("archive expands beyond %1 bytes").arg(limits.maxBytes);
            break;
        }
        for (zip_int64_t done = 0; done < count;) {
            const ssize_t n = ::write(out.fd, buffer + done, size_t(count - done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failure = systemError(QStringLiteral("cannot write '%1'").arg(QString::fromUtf8(entry.name)));
                break;
            }
            done += n;
        }
        if (!failure.isEmpty())
            break;
    }
    zip_fclose(file);
    return failure;
}

} // namespace

QString ZipExtractor::extract(const QString& archivePath, const QString& destination, const Limits& limits)
{
    int code = 0;
    // ZIP_CHECKCONS also refuses two entries of one name.
    zip_t* archive = zip_open(archivePath.toLocal8Bit().constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return text;
    }
    // Runs on each return from here on, after the returned text is built, so archiveError can
    // still read the archive.
    const auto closeArchive = qScopeGuard([archive] { zip_discard(archive); });

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0)
        return archiveError(archive);
    if (count > limits.maxEntries)
        return QStringLiteral("archive holds more than %1 entries").arg(limits.maxEntries);

    // Every name is checked before anything is written.
    QList<Entry> entries;
    entries.reserve(count);
    for (zip_int64_t index = 0; index < count; ++index) {
        Entry entry;
        const QString problem = checkEntry(archive, zip_uint64_t(index), entry);
        if (!problem.isEmpty())
            return problem;
        entries.append(entry);
    }

    // The folder must already exist, since nothing here creates it, and a link in its place is
    // refused.
    Descriptor root(::open(destination.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0)
        return systemError(QStringLiteral("cannot open '%1'").arg(destination));
    qint64 written = 0;
    for (const Entry& entry : entries) {
        const QString problem = writeEntry(archive, root.fd, entry, written, limits);
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}
