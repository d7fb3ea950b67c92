/*
 * Builds the guide text from scratch at each call, carrying over only the progress section of the
 * earlier guide.
 */
#include "WorkspaceGuide.h"

namespace {

constexpr qint64 kilobyte = 1024;
constexpr qint64 megabyte = 1024 * 1024;

} // namespace

QString WorkspaceGuide::text(const QList<Item>& items, const std::optional<QString>& previous)
{
    QString text = QStringLiteral("# Session Workspace\n\n"
                                  "This is an isolated workspace for this chat session.\n"
                                  "All attached files are available in the current directory.\n\n");
    if (!items.isEmpty()) {
        text += QStringLiteral("## Attached Files\n\n");
        for (const Item& item : items)
            text += QStringLiteral("- `") + item.name + QStringLiteral("` (") + sizeText(item.size) +
                    QStringLiteral(")\n");
        text += u'\n';
    }
    // This section has to stay last: progressSection() takes everything up to the end, so text
    // added after it would be carried into the next guide and repeated there.
    if (previous)
        text += progressSection(*previous);
    return text;
}

QString WorkspaceGuide::sizeText(qint64 bytes)
{
    // The comparison is strict, so exactly 1,048,576 bytes reads "1024 KB", while 1,572,864 bytes
    // reads "1.5 MB".
    if (bytes > megabyte)
        return QString::asprintf("%.1f MB", double(bytes) / double(megabyte));
    if (bytes > kilobyte)
        return QString::number(bytes / kilobyte) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

QString WorkspaceGuide::progressSection(const QString& previous)
{
    const qsizetype start = previous.indexOf(QStringLiteral("## Progress\n"));
    return start < 0 ? QString() : previous.mid(start);
}
