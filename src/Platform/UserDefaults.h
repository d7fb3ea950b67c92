#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

// The user's settings and small state: a typed key-value store kept as one
// JSON file ($XDG_CONFIG_HOME/Zephraxis/defaults.json). Each value keeps its
// type (bool, integer, double, string, bytes, date, array, dictionary), and
// an absent key is told apart from every value, because many readers treat a
// value of another type as absent. Safe to use from any thread.
//
// The folder and the file are their owner's alone: they name the device, the
// server, grants and approved folders. A file that cannot be read as
// settings (damaged, not a regular file, past the size cap) is never written
// over: it is renamed to "defaults.json.unreadable-" and the time, the store
// starts empty, and the launch tells the user where it went. Nor is a file
// ever written that the next launch would refuse: a change that would make it
// larger than the cap is not made.
class UserDefaults {
public:
    // The application's own settings take a few hundred KiB at most; the
    // rest is room for plug-ins' own values, at most 8 MiB each.
    static constexpr qint64 maximumFileSize = qint64(128) * 1024 * 1024;

    static UserDefaults& shared();

    std::optional<QVariant> object(const QString& key) const;
    // Every key with its value, for readers that go by a key prefix.
    QVariantMap dictionaryRepresentation() const;
    bool contains(const QString& key) const;

    // Typed getters give nothing when the key is absent or holds another type.
    std::optional<bool> optionalBool(const QString& key) const;
    std::optional<qint64> optionalInteger(const QString& key) const;
    std::optional<double> optionalDouble(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;

    // Conveniences: the value, else the fallback. Numbers read across integer
    // and double, as the other platform's defaults do; a double beyond the
    // 64-bit range (or NaN) is no integer and gives the fallback.
    bool boolValue(const QString& key, bool fallback = false) const;
    qint64 integer(const QString& key, qint64 fallback = 0) const;
    double doubleValue(const QString& key, double fallback = 0) const;

    // False when the change was refused because the settings file would
    // grow past maximumFileSize: nothing is changed, in memory or on disk,
    // and the log says so.
    bool set(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // The bytes an entry takes in the settings file as written: its key,
    // its value in the stored form and the separator before the next entry.
    static qint64 storedSize(const QString& key, const QVariant& value);

    // Where the unreadable file found when the settings were read was kept
    // (its own path when it could not be moved, and then nothing is saved
    // over it), the first time this is asked; nothing after that, or when
    // there was none.
    std::optional<QString> takeKeptUnreadableFile();

    // Forgets every value (tests) and writes the empty store.
    void resetForTesting();
    // Reads the file again as at first use (tests).
    void reloadForTesting();
    QString filePath() const;

private:
    UserDefaults();
    struct Impl;
    std::unique_ptr<Impl> d;
};
