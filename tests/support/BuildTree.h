#pragma once

// Where this build's helper programs and the project's sources are, found
// at run time from the running program's own path. Compiled in, the
// absolute paths of one clone would make each test's object differ from
// another clone's, and a compiler cache shared between clones would find
// nothing.

#include <QString>

namespace BuildTree {

// The build folder: the nearest folder above the running program that
// holds CMakeCache.txt. Fatal when there is none.
QString root();

// The project's sources, as that build folder's cache names them.
QString sourceRoot();

// A file of the build or of the sources, by its path relative to the root.
inline QString built(const QString& relative) { return root() + '/' + relative; }
inline QString source(const QString& relative) { return sourceRoot() + '/' + relative; }

// The application binary.
inline QString appBinary() { return built(QStringLiteral("src/zephraxis")); }

} // namespace BuildTree
