/*
 * Turns raw log text into LogLine records. The text is split at line breaks and blank pieces
 * dropped; each piece is then classified by its tag or, failing that, by its source file, and
 * taken apart into clock, tag and message. Lower-cased text and the error flags are computed here
 * once, so filtering needs no further parsing. A piece of unknown shape is kept whole as its own
 * message.
 */
#include "LogLine.h"

#include <QRegularExpression>

namespace {

const QRegularExpression& tagPattern()
{
    // Finds a bracketed tag that follows another bracket: "[t] [SyncQueue.cpp:42] [Sync] push:
    // done" captures "Sync". The source is passed over because a dot cannot match.
    static const QRegularExpression pattern(QStringLiteral("\\] \\[([A-Za-z]+(?::[A-Za-z0-9_-]+)?)\\] "));
    return pattern;
}

// The logger writes each source as its file name with extension and line.
const QRegularExpression& sourcePattern()
{
    // "[SyncQueue.cpp:42]" captures "SyncQueue", the form categoryOfSource() compares.
    static const QRegularExpression pattern(QStringLiteral("\\[([A-Za-z_]+)\\.(?:cpp|h):[0-9]+\\]"));
    return pattern;
}

const QRegularExpression& taggedLinePattern()
{
    // Group 1 is the time, 3 the tag and 5 the message. The message starts after the first colon
    // followed by a space, so a colon inside "10:20:30" does not end a group.
    static const QRegularExpression pattern(QStringLiteral("^\\[(.+?)\\] \\[(.+?)\\] \\[(.+?)\\] (.+?): (.*)$"));
    return pattern;
}

const QRegularExpression& untaggedLinePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\[(.+?)\\] \\[(.+?)\\] (.+?): (.*)$"));
    return pattern;
}

const QRegularExpression& lineBreaks()
{
    // A carriage return and newline pair splits twice; splitLines() drops the empty piece between
    // them.
    static const QRegularExpression pattern(QStringLiteral("[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    return pattern;
}

QString categoryOfTag(const QString& tag, const QString& text, const QStringList& pluginIds)
{
    if (tag == u"Sync")
        return QStringLiteral("sync");
    if (tag == u"Voice")
        return QStringLiteral("voice");
    if (tag == u"Capture")
        return QStringLiteral("capture");
    if (tag == u"Settings")
        return QStringLiteral("settings");
    if (tag == u"Marketplace")
        return QStringLiteral("marketplace");
    // A bare "Plugin" tag names no plug-in, so the first listed id found anywhere in the text
    // decides, with upper and lower case distinct.
    if (tag == u"Plugin") {
        for (const QString& id : pluginIds)
            if (!id.isEmpty() && text.contains(id))
                return QStringLiteral("plugin-") + id;
        return QStringLiteral("plugins");
    }
    // Skips the 7 characters of "Plugin:", so "Plugin:abc" becomes "plugin-abc", the row id
    // LogBook builds for plug-in "abc".
    if (tag.startsWith(u"Plugin:"))
        return QStringLiteral("plugin-") + tag.mid(7);
    return QStringLiteral("core");
}

QString categoryOfSource(const QString& source)
{
    static const QStringList syncSources{"SyncService",         "SyncQueue",  "SyncConfiguration",
                                         "SyncModels",          "SyncOperationRecord", "APIClient",
                                         "WebSocketClient",     "AuthManager"};
    static const QStringList pluginSources{"PluginManager", "PluginBridge", "PluginHostViewController",
                                           "PluginManifest", "PluginBackendManager"};
    if (syncSources.contains(source))
        return QStringLiteral("sync");
    if (pluginSources.contains(source))
        return QStringLiteral("plugins");
    return QStringLiteral("core");
}

// The words must be lower case, as the text they are looked up in is.
bool containsAny(const QString& lowered, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (lowered.contains(QLatin1String(word)))
            return true;
    return false;
}

} // namespace

QString LogLine::categoryOf(const QString& text, const QStringList& pluginIds)
{
    // A tag settles the category even when it is an unknown one: that line goes to "core" without
    // its source being looked at.
    const QRegularExpressionMatch tag = tagPattern().match(text);
    if (tag.hasMatch())
        return categoryOfTag(tag.captured(1), text, pluginIds);
    const QRegularExpressionMatch source = sourcePattern().match(text);
    if (source.hasMatch())
        return categoryOfSource(source.captured(1));
    return QStringLiteral("core");
}

LogLine LogLine::parse(const QString& text, const QStringList& pluginIds)
{
    LogLine line;
    line.text = text;
    line.lowered = text.toLower();
    line.category = categoryOf(text, pluginIds);
    // Looks at the whole line, source name included, whereas drawnAsError below looks at the
    // message alone and leaves out "crash".
    line.passesErrorFilter = containsAny(line.lowered, {"error", "failed", "crash", "exception"});

    QString time;
    QString tag;
    if (const auto m = taggedLinePattern().match(text); m.hasMatch()) {
        time = m.captured(1);
        tag = m.captured(3);
        line.message = m.captured(5);
    } else if (const auto m = untaggedLinePattern().match(text); m.hasMatch()) {
        time = m.captured(1);
        tag = QStringLiteral("Core");
        line.message = m.captured(4);
    } else {
        line.message = text;
    }

    const QStringList timeParts = time.split(u' ', Qt::SkipEmptyParts);
    // "day 10:20:30.456" gives "10:20:30". Without a second part the clock stays empty.
    if (timeParts.size() >= 2)
        line.clock = timeParts[1].section(u'.', 0, 0);

    // "Plugin:abc" gives label "abc" and key "Plugin"; another tag such as "Foo:bar" keeps its
    // full label, with key "Foo".
    if (tag.startsWith(u"Plugin:")) {
        line.tagLabel = tag.mid(7);
        line.tagKey = QStringLiteral("Plugin");
    } else if (const qsizetype colon = tag.indexOf(u':'); colon >= 0) {
        line.tagLabel = tag;
        line.tagKey = tag.left(colon);
    } else {
        line.tagLabel = tag;
        line.tagKey = tag;
    }
    line.drawnAsError = containsAny(line.message.toLower(), {"error", "failed", "exception"});
    return line;
}

QStringList LogLine::splitLines(const QString& text)
{
    QStringList lines;
    // Trimming only tests for blank pieces; kept lines retain their indentation.
    for (const QString& piece : text.split(lineBreaks()))
        if (!piece.trimmed().isEmpty())
            lines.append(piece);
    return lines;
}

QList<LogLine> LogLine::parseText(const QString& text, const QStringList& pluginIds)
{
    QList<LogLine> lines;
    const QStringList pieces = splitLines(text);
    lines.reserve(pieces.size());
    for (const QString& piece : pieces)
        lines.append(parse(piece, pluginIds));
    return lines;
}
