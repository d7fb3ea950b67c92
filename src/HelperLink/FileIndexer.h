#pragma once

#include <QString>
#include <QStringList>

class DatabasePool;

// Works out the folders the file browser shows as monitored folders and
// writes the installed applications into the file index.
class FileIndexer {
public:
    static FileIndexer& shared();
    // Writes into the given pool (tests); without one, into the application's
    // database, looked up at the first write.
    explicit FileIndexer(DatabasePool* pool = nullptr);

    // The monitored folders: replaced by detectDirectories, extended by
    // addMonitoredDirectory, edited by the plug-in bridge. Main thread only;
    // never stored.
    QStringList monitoredDirectories;

    // The names whose presence directly inside a folder makes it a project.
    static inline const QStringList projectMarkers = {
        QStringLiteral(".git"),       QStringLiteral(".xcodeproj"),     QStringLiteral("package.json"),
        QStringLiteral("Cargo.toml"), QStringLiteral("pyproject.toml"), QStringLiteral("setup.py"),
    };

    // Documents, Downloads and Desktop, then the project folders up to three
    // levels below the home folder; stored in monitoredDirectories and
    // returned. Main thread.
    QStringList detectDirectories();
    // The project folders below `path`, depth first; nothing below a project
    // folder and no hidden folder is searched.
    QStringList findProjectDirectories(const QString& path, int depth, int maxDepth) const;
    // One file row per installed application (its desktop entry, as the
    // menus show it), in one write. Slow: never on the main thread.
    void indexApplications();
    // Appends the path unless the list holds the same text. Main thread.
    void addMonitoredDirectory(const QString& path);

    static constexpr int projectSearchMaxDepth = 3;

private:
    DatabasePool& pool() const;
    DatabasePool* m_pool = nullptr;
};
