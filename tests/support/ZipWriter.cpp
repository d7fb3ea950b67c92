/*
 * Builds a zip in a temporary folder with libzip, reads it back and edits the bytes to get what
 * libzip won't write itself. While entries are added, a list of from/to byte pairs collects the
 * edits, and they are applied once the archive has been closed. A replacement has the same length
 * as what it replaces, so the sizes and offsets recorded in the zip stay right. A libzip error
 * drops the archive and gives an empty result.
 */
#include "ZipWriter.h"

#include <QTemporaryDir>
#include <QFile>
#include <QSet>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <zip.h>

namespace ZipWriter {

namespace {

// libzip refuses a second entry of one name: the later ones are written
// under a name of the same length (the last byte changed) and renamed in the
// bytes afterwards.
QByteArray standIn(const QByteArray& name, const QSet<QByteArray>& taken)
{
    if (!taken.contains(name))
        return name;
    // A second "a.txt" becomes "a.txA" and a third "a.txB", since substitutes count as taken too.
    for (char c = 'A'; c <= 'Z'; ++c) {
        QByteArray stand = name;
        stand[stand.size() - 1] = c;
        if (!taken.contains(stand))
            return stand;
    }
    return {};
}

} // namespace

QByteArray archive(const QList<ZipEntry>& entries)
{
    QTemporaryDir folder;
    const QByteArray path = (folder.path() + QStringLiteral("/a.zip")).toLocal8Bit();
    int code = 0;
    zip_t* zip = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip)
        return {};
    QList<QPair<QByteArray, QByteArray>> patches;
    QSet<QByteArray> taken;
    for (qsizetype index = 0; index < entries.size(); ++index) {
        const ZipEntry& entry = entries[index];
        const QByteArray stand = standIn(entry.name, taken);
        taken.insert(stand);
        if (stand != entry.name)
            patches.append({stand, entry.name});
        QByteArray data = entry.data;
        if (entry.badCrc) {
            // The index makes the marker differ between entries, so a patch finds its own data.
            // Entry 2 holding "hi" is stored as "CRCMARK2!hi" and later turned into "XRCMARK2!hi",
            // while the recorded CRC still belongs to the first form.
            data = "CRCMARK" + QByteArray::number(index) + "!" + entry.data;
            QByteArray damaged = data;
            damaged[0] = 'X';
            patches.append({data, damaged});
        }
        zip_int64_t added = -1;
        if (entry.kind == ZipEntry::Kind::folder) {
            added = zip_dir_add(zip, stand.constData(), ZIP_FL_ENC_GUESS);
        } else {
            // libzip frees a buffer it was handed with freep set, but keeps no
            // buffer for empty data: an empty entry gets none to own.
            void* buffer = nullptr;
            if (!data.isEmpty()) {
                // libzip reads the data only in zip_close, after this iteration's byte array is
                // gone, so it needs its own copy.
                buffer = std::malloc(size_t(data.size()));
                std::memcpy(buffer, data.constData(), size_t(data.size()));
            }
            zip_source_t* source = zip_source_buffer(zip, buffer, zip_uint64_t(data.size()), buffer ? 1 : 0);
            if (source) {
                added = zip_file_add(zip, stand.constData(), source, ZIP_FL_ENC_GUESS);
                // Only a successful add hands the source to the archive. Freeing it here also
                // frees the buffer it owns.
                if (added < 0)
                    zip_source_free(source);
            } else {
                // Without a source nobody else took the buffer, so it is still ours to free.
                std::free(buffer);
            }
        }
        if (added < 0) {
            zip_discard(zip);
            return {};
        }
        // A damaged entry must be stored uncompressed, or its marker wouldn't appear literally in
        // the archive for the patch to find.
        zip_set_file_compression(zip, zip_uint64_t(added), entry.badCrc ? ZIP_CM_STORE : ZIP_CM_DEFAULT, 0);
        mode_t mode = entry.kind == ZipEntry::Kind::folder ? (S_IFDIR | 0755)
                      : entry.kind == ZipEntry::Kind::link ? (S_IFLNK | 0777)
                                                           : (S_IFREG | (entry.executable ? 0755 : 0644));
        // Unix modes sit in the upper 16 bits: a plain 0644 file is 0x81A4, giving 0x81A40000. The
        // file type bits are what mark an entry as a link.
        zip_file_set_external_attributes(zip, zip_uint64_t(added), 0, ZIP_OPSYS_UNIX, zip_uint32_t(mode) << 16);
    }
    // The archive is written here, and a failed close leaves it open, so it has to be discarded.
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        return {};
    }
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    // Replaces all matches, which a name needs because a zip holds it both in the entry's local
    // header and in the central directory.
    for (const auto& [from, to] : patches)
        bytes.replace(from, to);
    return bytes;
}

QByteArray manifest(const QByteArray& id, const QByteArray& version, const QByteArray& name)
{
    // The arguments go in unescaped, so a quote or backslash in them must already be escaped for
    // the result to be valid JSON.
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"version\":\"" + version +
           "\",\"description\":\"d\",\"author\":\"a\",\"entry\":\"index.html\",\"permissions\":[]}";
}

} // namespace ZipWriter
