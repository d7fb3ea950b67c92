#pragma once

// Window levels kept in memory, with every change recorded in order.

#include "Platform/WindowLevel.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

class RecordingWindowLevel final : public WindowLevel {
public:
    struct Change {
        QPointer<QWidget> window;
        int level = 0;
    };

    RecordingWindowLevel() { WindowLevel::install(this); }
    ~RecordingWindowLevel() override { WindowLevel::install(nullptr); }

    int level(const QWidget* window) const override { return m_levels.value(window, normal); }
    void setLevel(QWidget* window, int level) override
    {
        // A later widget at a destroyed one's address starts afresh.
        if (window && !m_levels.contains(window))
            QObject::connect(window, &QObject::destroyed, &m_context, [this, window] {
                m_levels.remove(window);
                m_sticky.remove(window);
            });
        m_levels.insert(window, level);
        changes.append({window, level});
    }
    void setOnAllWorkspaces(QWidget* window, bool on) override { m_sticky.insert(window, on); }
    bool isOnAllWorkspaces(const QWidget* window) const { return m_sticky.value(window, false); }

    // The levels one window was given, in order.
    QList<int> levelsOf(const QWidget* window) const
    {
        QList<int> levels;
        for (const Change& change : changes)
            if (change.window == window)
                levels.append(change.level);
        return levels;
    }

    QList<Change> changes;

private:
    // Ends the destroyed-window connections with this recording.
    QObject m_context;
    QHash<const QWidget*, int> m_levels;
    QHash<const QWidget*, bool> m_sticky;
};
