/*
 * Keeps every log line in file order, plus a list of indices into them for the lines that pass the
 * selected category, the errors switch and the search together. Appended lines are counted and
 * tested one by one, so the index list grows without a rescan. A new selection, switch or query,
 * or a full replacement, rebuilds it through refilter(); both paths use admits() as their test.
 * Counts cover the stored lines whether shown or not.
 */
#include "LogBook.h"

void LogBook::setInstalledPlugins(const QList<LogPluginEntry>& plugins)
{
    m_plugins = plugins;
    // A removed plug-in can take the selected row with it; the selection must always name an
    // existing row.
    if (!hasRow(m_selected)) {
        m_selected = QStringLiteral("all");
        refilter();
    }
}

void LogBook::replace(QList<LogLine> lines)
{
    m_lines = std::move(lines);
    m_counts.clear();
    for (const LogLine& line : std::as_const(m_lines))
        count(line);
    if (!hasRow(m_selected))
        m_selected = QStringLiteral("all");
    refilter();
}

QList<int> LogBook::append(QList<LogLine> lines)
{
    QList<int> admitted;
    m_lines.reserve(m_lines.size() + lines.size());
    for (LogLine& line : lines) {
        count(line);
        const int index = int(m_lines.size());
        // Tested before the move below takes the line's texts. The index is the size before
        // appending: with 10 lines stored, the first new one gets 10.
        if (admits(line))
            admitted.append(index);
        m_lines.append(std::move(line));
    }
    m_filtered += admitted;
    return admitted;
}

void LogBook::clear()
{
    // Selection, switch and query stay, so lines appended later are filtered as before.
    m_lines.clear();
    m_filtered.clear();
    m_counts.clear();
}

void LogBook::count(const LogLine& line)
{
    ++m_counts[line.category];
}

QList<LogCategory> LogBook::categories() const
{
    // Lines classified as "settings", "marketplace" or "plugins" have no row here and count only
    // under "All".
    QList<LogCategory> rows{
        {QStringLiteral("all"), QStringLiteral("All"), QStringLiteral("list.bullet"), int(m_lines.size())},
        {QStringLiteral("core"), QStringLiteral("Core"), QStringLiteral("cpu"), m_counts.value(QStringLiteral("core"))},
        {QStringLiteral("sync"), QStringLiteral("Cloud Sync"), QStringLiteral("cloud"),
         m_counts.value(QStringLiteral("sync"))},
        {QStringLiteral("voice"), QStringLiteral("Voice"), QStringLiteral("mic"), m_counts.value(QStringLiteral("voice"))},
        {QStringLiteral("capture"), QStringLiteral("Screen Capture"), QStringLiteral("camera.viewfinder"),
         m_counts.value(QStringLiteral("capture"))},
    };
    for (const LogPluginEntry& plugin : m_plugins) {
        const QString id = QStringLiteral("plugin-") + plugin.id;
        rows.append({id, plugin.name, QStringLiteral("puzzlepiece.extension"), m_counts.value(id)});
    }
    return rows;
}

bool LogBook::hasRow(const QString& id) const
{
    for (const LogCategory& row : categories())
        if (row.id == id)
            return true;
    return false;
}

void LogBook::selectCategory(const QString& id)
{
    const QString chosen = hasRow(id) ? id : QStringLiteral("all");
    if (chosen == m_selected)
        return;
    m_selected = chosen;
    refilter();
}

void LogBook::setActiveFilter(LogFilter filter)
{
    if (filter == m_filter)
        return;
    m_filter = filter;
    refilter();
}

void LogBook::setQuery(const QString& text)
{
    // Lower-cased to match LogLine::lowered, which admits() searches; "Sync" and "sync" are
    // therefore the same query.
    const QString query = text.toLower();
    if (query == m_query)
        return;
    m_query = query;
    refilter();
}

bool LogBook::admits(const LogLine& line) const
{
    if (m_selected != u"all" && line.category != m_selected)
        return false;
    if (m_filter == LogFilter::errors && !line.passesErrorFilter)
        return false;
    return m_query.isEmpty() || line.lowered.contains(m_query);
}

void LogBook::refilter()
{
    m_filtered.clear();
    for (int i = 0; i < m_lines.size(); ++i)
        if (admits(m_lines[i]))
            m_filtered.append(i);
}

QString LogBook::statusText(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 log entry") : QString::number(count) + QStringLiteral(" log entries");
}
