#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One line of the debug log, read once: its category and the parts the log
// page draws (clock, badge, message). Pure, so it can be made off the GUI
// thread and every rule tested without a display.
struct LogLine {
    QString text;     // the line as in the file, untrimmed
    QString lowered;  // text lower-cased, for the Errors filter and search
    QString category; // "core", "sync", "voice", "capture", "settings", "marketplace", "plugins", "plugin-<id>"
    QString clock;    // "HH:mm:ss" of the time, or empty
    QString tagLabel; // the badge's text, or empty for no badge
    QString tagKey;   // the key of the badge's colour
    QString message;
    bool passesErrorFilter = false; // mentions error, failed, crash or exception
    bool drawnAsError = false;      // the message mentions error, failed or exception

    // `pluginIds`: the installed plug-ins' ids in installed order.
    static LogLine parse(const QString& text, const QStringList& pluginIds);
    static QString categoryOf(const QString& text, const QStringList& pluginIds);

    // The non-blank pieces of `text` split at every line break (line feed,
    // carriage return and the other Unicode separators, each one a break).
    static QStringList splitLines(const QString& text);
    static QList<LogLine> parseText(const QString& text, const QStringList& pluginIds);
};
