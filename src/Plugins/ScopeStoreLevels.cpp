// The access levels the user picks on the settings page, and the words for
// targets that those rows and the consent alert show.

#include "ScopeStore.h"

#include "Database/DatabaseError.h"
#include "Logging/Logger.h"

namespace {

// Levels are compared as exact text: in applyClaudeLevel an unrecognised word ends as a write
// grant, in applyLevel as read grants.
const QString off = QStringLiteral("off");

} // namespace

bool ScopeStore::applyClaudeLevel(const QString& target, const QString& level)
{
    const ScopeSubject claude = ScopeSubject::plugin(QStringLiteral("claude"));
    try {
        // Must come before the grant: grant() leaves a stored write grant alone when asked for
        // read, so lowering write to "read" would otherwise change nothing. The two are separate
        // writes, so if the grant then fails the target is left without its old access and the
        // caller gets false.
        revoke(claude, target);
        if (level != off)
            grant(claude, target, level == QStringLiteral("read") ? ScopeMode::read : ScopeMode::write,
                  QStringLiteral("user"));
    } catch (const DatabaseError& error) {
        LOG("[ScopeStore] Could not apply Claude level for " + target + ": " + error.localizedDescription());
        return false;
    }
    return true;
}

bool ScopeStore::applyLevel(const ScopeSubject& subject, const QString& namespaceName, const QString& level,
                            const QList<ScopeRequest>& grantable)
{
    // Matched on the part before the first ".", so for "notes" both "notes" and "notes.items"
    // count, while a request for "*" does not.
    QList<ScopeRequest> inNamespace;
    for (const ScopeRequest& request : grantable) {
        if (namespaceOf(request.target) == namespaceName)
            inNamespace.append(request);
    }
    try {
        revoke(subject, namespaceName);
        if (level != off) {
            // With requests "notes" to read and "notes.items" to write, "full" grants exactly
            // those modes; another level such as "read" grants both for reading.
            const bool full = level == QStringLiteral("full");
            for (const ScopeRequest& request : inNamespace)
                grant(subject, request.target, full ? request.mode : ScopeMode::read, QStringLiteral("user"));
        }
    } catch (const DatabaseError& error) {
        LOG("[ScopeStore] Could not set " + namespaceName + " to " + level + " for " + subject.key() + ": " +
            error.localizedDescription());
        // Leaves before the seeded-target record is touched; grants stored before the failure
        // stay.
        return false;
    }
    if (!subject.isPlugin())
        return true;
    // Starts from the stored record, so entries for other namespaces survive the save below.
    QSet<QString> record = seededTargets(subject.id());
    QStringList targets{namespaceName};
    for (const ScopeRequest& request : inNamespace)
        targets.append(request.target);
    for (const QString& target : targets) {
        // Both modes go in whatever the level, since a choice of "read" must also keep seeding
        // from adding write later. For "notes" with a request on "notes.items" that makes four
        // entries; the set absorbs repeats.
        record.insert(target + QStringLiteral("|read"));
        record.insert(target + QStringLiteral("|write"));
    }
    saveSeededTargets(subject.id(), record);
    return true;
}

namespace {

// Keyed by namespace, so look up with namespaceOf(target), not the full target. The table is built
// on first call and the reference stays valid afterwards.
const QHash<QString, QString>& descriptions()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("clipboard"), QStringLiteral("your clipboard history")},
        {QStringLiteral("notes"), QStringLiteral("your notes")},
        {QStringLiteral("voice"), QStringLiteral("your voice recordings")},
        {QStringLiteral("images"), QStringLiteral("your images")},
        {QStringLiteral("files"), QStringLiteral("file search")},
        {QStringLiteral("claude"), QStringLiteral("Claude conversations")},
        {QStringLiteral("spanish"), QStringLiteral("the Spanish plugin")},
        {QStringLiteral("events"), QStringLiteral("the shared event store")},
        {QStringLiteral("settings"), QStringLiteral("its own settings")},
        {QStringLiteral("plugins"), QStringLiteral("the list of installed plugins")},
        {QStringLiteral("helper"), QStringLiteral("the Helper")},
        {QStringLiteral("agents"), QStringLiteral("what plugins exist")},
    };
    return table;
}

// Words the consent alert adds for namespaces the settings rows show by
// their own name: the alert is read once, before anything is granted.
const QHash<QString, QString>& consentOnlyDescriptions()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("video"), QStringLiteral("your video files")},
    };
    return table;
}

QString consentDescription(const QString& target)
{
    // The consent-only words win, then the general ones, then the target itself: "video.x" gives
    // "your video files", "notes.x" gives "your notes", and an unlisted "foo.bar" stays "foo.bar".
    return consentOnlyDescriptions().value(ScopeStore::namespaceOf(target), ScopeStore::targetDescription(target));
}

// One line of the consent text: every namespace the application describes,
// and at most `namesShown` of the other targets (shown as written, each cut
// to `nameLength` characters), then how many more there are, so the alert
// fits the screen however many a manifest lists. Sorted by code point.
QString listed(const QStringList& sortedDescriptions, const QSet<QString>& described)
{
    constexpr qsizetype namesShown = 8;
    // A longer name keeps 39 characters plus the ellipsis, 40 in all.
    constexpr qsizetype nameLength = 40;
    QStringList shown;
    qsizetype others = 0;
    for (const QString& description : sortedDescriptions) {
        // Described namespaces are tested first and so never use up the cap; `others` keeps
        // counting past it to give the remainder.
        if (described.contains(description))
            shown << description;
        else if (++others <= namesShown)
            shown << (description.size() > nameLength ? description.left(nameLength - 1) + QChar(0x2026) : description);
    }
    QString line = shown.join(QStringLiteral(", "));
    // With ten undescribed targets, eight are shown and the line ends in "and 2 more".
    if (others > namesShown)
        line += QStringLiteral(" and %1 more").arg(others - namesShown);
    return line;
}

} // namespace

QString ScopeStore::targetDescription(const QString& target)
{
    return descriptions().value(namespaceOf(target), target);
}

QString ScopeStore::consentText(const QList<ScopeRequest>& requests)
{
    // Sets of descriptions, not targets, so several targets in one described namespace become a
    // single phrase.
    QSet<QString> reads;
    QSet<QString> writes;
    for (const ScopeRequest& request : requests)
        (request.mode == ScopeMode::write ? writes : reads).insert(consentDescription(request.target));
    // The write line already says "Read and change", so a phrase in both sets is shown only there:
    // reading "notes.a" and writing "notes.b" lists "your notes" once.
    reads.subtract(writes);
    const QList<QString> words = descriptions().values() + consentOnlyDescriptions().values();
    const QSet<QString> described(words.begin(), words.end());
    QStringList lines;
    if (!reads.isEmpty())
        lines << QStringLiteral("Read: ") + listed(sortedByCodePoint(QStringList(reads.begin(), reads.end())), described);
    if (!writes.isEmpty())
        lines << QStringLiteral("Read and change: ") +
                     listed(sortedByCodePoint(QStringList(writes.begin(), writes.end())), described);
    return lines.join(QLatin1Char('\n'));
}
