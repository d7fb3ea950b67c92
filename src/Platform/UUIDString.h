#pragma once

#include <QString>
#include <QUuid>
#include <optional>

// The standard text form of a UUID as the other platform reads and writes
// it: 36 characters, hexadecimal digits in groups of 8-4-4-4-12, written in
// upper case. Reading accepts either case but nothing else (no braces, no
// missing hyphens), so ids that other devices could not parse are refused
// here too.
class UUIDString {
public:
    static std::optional<QUuid> parse(const QString& text);
    static QString string(const QUuid& uuid);
    static QString newString() { return string(QUuid::createUuid()); }
};
