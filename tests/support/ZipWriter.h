#pragma once

// Plug-in archives for tests, written with libzip and then patched where
// libzip would refuse: entries of any name (absolute, "..", backslashes),
// symbolic links, two entries of one name, a damaged CRC.

#include <QByteArray>
#include <QList>

struct ZipEntry {
    enum class Kind { file, folder, link };
    QByteArray name;
    QByteArray data; // the file's bytes, or the link's target
    Kind kind = Kind::file;
    bool executable = false;
    // The stored bytes are changed after the CRC was computed.
    bool badCrc = false;
};

namespace ZipWriter {

// The archive's bytes; entries keep their order. Empty when libzip failed.
QByteArray archive(const QList<ZipEntry>& entries);

// A small valid manifest for `id` as JSON text.
QByteArray manifest(const QByteArray& id, const QByteArray& version = "1.0.0", const QByteArray& name = "Sample");

} // namespace ZipWriter
