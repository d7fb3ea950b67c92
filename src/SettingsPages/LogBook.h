#pragma once

#include "SettingsPages/LogLine.h"

#include <QHash>
#include <QList>
#include <QString>

// The "All"/"Errors" switch of the log page.
enum class LogFilter { all, errors };

// One row of the log page's category list.
struct LogCategory {
    QString id;
    QString name;
    QString icon; // symbol name
    int count = 0;
    bool operator==(const LogCategory&) const = default;
};

// An installed plug-in as the category list shows it.
struct LogPluginEntry {
    QString id;
    QString name;
};

// The log page's lines and what it shows of them: the category counts, the
// selected category, the Errors switch and the search. Lines arrive already
// read (`LogLine`), are classified once and appended; only a change of the
// selection, the switch or the search walks every line again.
class LogBook {
public:
    void setInstalledPlugins(const QList<LogPluginEntry>& plugins);
    const QList<LogPluginEntry>& installedPlugins() const { return m_plugins; }

    // Every line anew (a reload of the whole file).
    void replace(QList<LogLine> lines);
    // Lines read after the last ones; returns the indices (into lines()) of
    // those shown now, which were added to filtered() in order.
    QList<int> append(QList<LogLine> lines);
    void clear();

    const QList<LogLine>& lines() const { return m_lines; }
    // Indices into lines() of the lines shown now, in file order.
    const QList<int>& filtered() const { return m_filtered; }

    QList<LogCategory> categories() const;
    QString selectedCategoryId() const { return m_selected; }
    // Selects the category when it has a row; otherwise "all". True when the
    // shown lines may have changed.
    void selectCategory(const QString& id);
    LogFilter activeFilter() const { return m_filter; }
    void setActiveFilter(LogFilter filter);
    QString query() const { return m_query; }
    void setQuery(const QString& text);

    bool admits(const LogLine& line) const;
    // "1 log entry", else "<n> log entries".
    static QString statusText(qsizetype count);

private:
    void count(const LogLine& line);
    void refilter();
    bool hasRow(const QString& id) const;

    QList<LogPluginEntry> m_plugins;
    QList<LogLine> m_lines;
    QList<int> m_filtered;
    QHash<QString, int> m_counts;
    QString m_selected = QStringLiteral("all");
    LogFilter m_filter = LogFilter::all;
    QString m_query; // lower-cased
};
