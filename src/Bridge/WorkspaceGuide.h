#pragma once

#include <QList>
#include <QString>
#include <optional>

// The text of a session workspace's CLAUDE.md, the guide the assistant
// reads first: a fixed header, the attached files with their sizes, and
// the assistant's own "## Progress" section of the earlier guide, kept
// from its first such line to its end.
class WorkspaceGuide {
public:
    struct Item {
        QString name;
        qint64 size = 0;
    };

    static inline const QString fileName = QStringLiteral("CLAUDE.md");

    // `items` in listing order, the guide itself not among them;
    // `previous` the earlier guide when it could be read as UTF-8.
    static QString text(const QList<Item>& items, const std::optional<QString>& previous);
    // "1.0 MB" above 1,048,576 bytes, "1 KB" (rounded down) above 1,024,
    // else "1024 B".
    static QString sizeText(qint64 bytes);
    // The earlier guide's part that belongs to the assistant: from the
    // first "## Progress" followed by a line feed to the end; empty when
    // it has none.
    static QString progressSection(const QString& previous);
};
