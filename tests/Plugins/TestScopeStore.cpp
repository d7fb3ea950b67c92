/*
 * Drives a ScopeStore against a freshly migrated database and compares the rows it leaves with the
 * answers it gives. Grants live in the scopeGrant table, while the one-time flags and the
 * per-plug-in record of decided targets live in UserDefaults, so a test starts with both reset.
 * Most tests write through the store and then read rows(), which goes to the table directly, or
 * ask isAllowed() and hasGrant(), which answer from grants the store has loaded. Seeding tests
 * repeat a call to show that the flag or record stops it. The last ones fail the writes or move
 * the database under the store.
 */
#include "Database/Database.h"
#include "Database/DatabaseError.h"
#include "Database/DatabasePool.h"
#include "Platform/UserDefaults.h"
#include "Plugins/ScopeStore.h"
#include "HeldMove.h"
#include "TestDatabase.h"
#include "TestMain.h"

// Grants on a real database file: what a grant covers, what a revoke
// removes, the launch's one-time grants (installed plug-ins, the local MCP
// client, the assistant's older access settings), each guarded by its flag
// and left unset when the store cannot be written, the seeded-target record
// that keeps seeding from undoing the user's choices, and the levels.
namespace {

// The id doubles as the name, and leaving channels out gives a manifest without any channel
// section, which is different from one with empty lists.
PluginManifest manifest(const QString& id, const QStringList& permissions,
                        std::optional<ChannelPermissions> channels = std::nullopt)
{
    PluginManifest manifest;
    manifest.id = id;
    manifest.name = id;
    manifest.version = QStringLiteral("1.0.0");
    manifest.permissions = permissions;
    manifest.channels = std::move(channels);
    return manifest;
}

// Unwraps without a fallback, so a table row must spell a mode that modeFromText knows; the rows
// here use "read" and "write". A silent default would let a misspelt row test the wrong mode.
ScopeMode mode(const QString& text)
{
    return ScopeStore::modeFromText(text).value();
}

ScopeRequest request(const QString& target, const QString& text)
{
    return {target, mode(text)};
}

// Sorted so that a comparison does not depend on the order in which the record hands out its
// entries. This also means it cannot show the stored order; tests about that read the UserDefaults
// array itself.
QStringList sortedRecord(const QString& pluginId)
{
    QStringList record = ScopeStore::seededTargets(pluginId).values();
    record.sort();
    return record;
}

// A missing key and a stored false look the same here. Where the difference matters, the tests ask
// contains() instead.
bool flag(const QString& key)
{
    return UserDefaults::shared().optionalBool(key).value_or(false);
}

} // namespace

// The private slots are run by Qt Test through the meta-object; a slot ending in _data fills the
// table for the slot of the same name, whose body then runs once per row.
class TestScopeStore : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;
    // Built on a reference to the pool, so it must go first. Being declared after m_pool gives
    // that order on destruction too, should cleanup() not have run.
    std::unique_ptr<ScopeStore> m_store;

    // "subject target mode source" for every row, in key order.
    QStringList rows()
    {
        QStringList result;
        // Reads through the pool and not through the store, so an expectation on rows() is about
        // what was written and cannot be satisfied by a stale cache. The ordering is by byte
        // value: "*" comes before capitals, and capitals before small letters, which the expected
        // lists must follow.
        const auto fetched = m_pool->read([](Database& db) {
            return db.fetchAll(QStringLiteral(
                "SELECT subject, target, mode, source FROM scopeGrant ORDER BY subject, target"));
        });
        for (const Row& row : fetched)
            result << QStringList{row.text("subject"), row.text("target"), row.text("mode"), row.text("source")}.join(' ');
        return result;
    }

private slots:
    // Qt Test calls this before each test function and before each data row, so grants and flags
    // of one row never reach the next.
    void init()
    {
        // The settings object is shared by the whole process. A seeding flag left set by an
        // earlier test would turn the next seeding into a no-op and its expected rows would be
        // missing.
        UserDefaults::shared().resetForTesting();
        m_pool = TestDatabase::migratedPool(QStringLiteral("scopes"));
        m_store = std::make_unique<ScopeStore>(*m_pool);
    }

    void cleanup()
    {
        // The store refers to the pool, so it is destroyed while the pool still exists.
        m_store.reset();
        m_pool.reset();
    }

    void subjectKeysParse_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("parsed");
        QTest::newRow("plug-in") << "plugin:notes" << "plugin:notes";
        QTest::newRow("device") << "device:D-1" << "device:D-1";
        // The prefix alone decides whether a key parses; an empty id is accepted and survives the
        // round trip.
        QTest::newRow("empty plug-in id") << "plugin:" << "plugin:";
        // Only the first colon separates the kind from the id, so "a:b" stays whole as the id.
        QTest::newRow("id with a colon") << "plugin:a:b" << "plugin:a:b";
        // There is one MCP subject. Whatever follows "mcp:" is discarded, and key() gives back
        // "mcp:local", so a round trip is not the identity for this kind.
        QTest::newRow("any MCP key") << "mcp:whatever" << "mcp:local";
        QTest::newRow("other word") << "user:x" << "";
        QTest::newRow("no colon") << "plugin" << "";
        QTest::newRow("empty") << "" << "";
    }
    void subjectKeysParse()
    {
        QFETCH(QString, key);
        QFETCH(QString, parsed);
        const auto subject = ScopeSubject::fromKey(key);
        // A key that does not parse is compared as an empty string, which lets the table state a
        // refusal in the same column as a result.
        QCOMPARE(subject ? subject->key() : QString(), parsed);
    }

    // One grant to plugin:notes, then one check. Requests beyond the grant
    // (a write on a read grant, "*", "clip*", a sibling namespace) fail.
    void grantsCover_data()
    {
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("grantedMode");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("checkMode");
        QTest::addColumn<bool>("allowed");
        // Keeps a case on one line; Qt Test turns the const char* values into the QString columns
        // declared above.
        auto row = [](const char* name, const char* granted, const char* grantedMode, const char* target,
                      const char* checkMode, bool allowed) {
            QTest::newRow(name) << granted << grantedMode << target << checkMode << allowed;
        };
        row("namespace covers its channel", "clipboard", "read", "clipboard.items", "read", true);
        row("read grant refuses write", "clipboard", "read", "clipboard.items", "write", false);
        row("read grant refuses write on itself", "clipboard", "read", "clipboard", "write", false);
        row("namespace refuses everything", "clipboard", "write", "*", "read", false);
        // The target being checked may itself be a pattern. It is refused although "clipboard"
        // begins with "clip", because "clip*" reaches beyond the one namespace that was granted.
        row("namespace refuses a pattern", "clipboard", "write", "clip*", "read", false);
        // A prefix match has to stop at the dot: "clipboardx" starts with "clipboard" but is a
        // namespace of its own.
        row("namespace refuses a longer name", "clipboard", "write", "clipboardx", "read", false);
        row("namespace refuses a longer name's channel", "clipboard", "write", "clipboardx.items", "read", false);
        row("wildcard covers a channel", "clipboard.*", "read", "clipboard.items", "read", true);
        row("wildcard covers deeper", "clipboard.*", "read", "clipboard.items.x", "read", true);
        // "clipboard.*" stands for what follows "clipboard.", at any depth, and the bare name has
        // no dot. A grant on "clipboard" is therefore wider than one on "clipboard.*".
        row("wildcard not its namespace", "clipboard.*", "read", "clipboard", "read", false);
        row("wildcard refuses a pattern", "clipboard.*", "write", "clip*", "read", false);
        row("channel write allows read", "notes.items", "write", "notes.items", "read", true);
        row("channel write allows write", "notes.items", "write", "notes.items", "write", true);
        // A channel grant is exact. Unlike a namespace it does not extend to names below it, so
        // "notes.items" gives nothing for "notes.items.x".
        row("channel not below it", "notes.items", "write", "notes.items.x", "read", false);
        row("channel not its namespace", "notes.items", "write", "notes", "read", false);
        row("everything", "*", "write", "anything.at.all", "write", true);
        row("everything, itself", "*", "write", "*", "write", true);
        row("everything read refuses write", "*", "read", "notes", "write", false);
        row("case matters", "clipboard", "write", "Clipboard.items", "read", false);
    }
    void grantsCover()
    {
        QFETCH(QString, granted);
        QFETCH(QString, grantedMode);
        QFETCH(QString, target);
        QFETCH(QString, checkMode);
        QFETCH(bool, allowed);
        const ScopeSubject notes = ScopeSubject::plugin(QStringLiteral("notes"));
        // Besides showing that nothing is allowed by default, this makes the store load the empty
        // table before the grant. The check after the grant can then only succeed if grant() drops
        // what was loaded.
        QVERIFY(!m_store->isAllowed(notes, target, mode(checkMode)));
        m_store->grant(notes, granted, mode(grantedMode), QStringLiteral("user"));
        // A check right after the write sees it.
        QCOMPARE(m_store->isAllowed(notes, target, mode(checkMode)), allowed);
        // Another subject with the same id holds nothing.
        QVERIFY(!m_store->isAllowed(ScopeSubject::device(QStringLiteral("notes")), target, ScopeMode::read));
    }

    // hasGrant() asks the opposite question from isAllowed(): whether the subject holds anything
    // inside a namespace. With "notes.items" granted for writing, hasGrant("notes", write) is
    // true, while isAllowed("notes", read) is false, as the table above has it.
    void namespaceChecks_data()
    {
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("grantedMode");
        QTest::addColumn<QString>("namespaceName");
        QTest::addColumn<QString>("checkMode");
        QTest::addColumn<bool>("has");
        QTest::newRow("namespace itself") << "clipboard" << "read" << "clipboard" << "read" << true;
        QTest::newRow("channel in it") << "clipboard.items" << "read" << "clipboard" << "read" << true;
        QTest::newRow("wildcard in it") << "clipboard.*" << "read" << "clipboard" << "read" << true;
        // The mode still counts: a read somewhere in the namespace does not answer for a write.
        QTest::newRow("read refuses write") << "clipboard.*" << "read" << "clipboard" << "write" << false;
        QTest::newRow("channel write") << "notes.items" << "write" << "notes" << "write" << true;
        // "*" names no namespace but lies over them all, so it counts as a grant in "voice" too.
        QTest::newRow("everything") << "*" << "write" << "voice" << "write" << true;
        QTest::newRow("longer name") << "clipboardx" << "write" << "clipboard" << "read" << false;
    }
    void namespaceChecks()
    {
        QFETCH(QString, granted);
        QFETCH(QString, grantedMode);
        QFETCH(QString, namespaceName);
        QFETCH(QString, checkMode);
        QFETCH(bool, has);
        const ScopeSubject notes = ScopeSubject::plugin(QStringLiteral("notes"));
        // Asked with read, the weaker mode, so a false here rules out a write grant as well.
        QVERIFY(!m_store->hasGrant(notes, namespaceName, ScopeMode::read));
        m_store->grant(notes, granted, mode(grantedMode), QStringLiteral("user"));
        QCOMPARE(m_store->hasGrant(notes, namespaceName, mode(checkMode)), has);
    }

    void grantedNamespacesAndRevokeAll()
    {
        const ScopeSubject notes = ScopeSubject::plugin(QStringLiteral("notes"));
        for (const char* target : {"clipboard.items", "clipboard.*", "notes", "*"})
            m_store->grant(notes, target, ScopeMode::read, QStringLiteral("user"));
        // A grant of another subject, there to show that the queries and the removal below are
        // limited to the subject they are given.
        m_store->grant(ScopeSubject::mcp(), QStringLiteral("voice.items"), ScopeMode::read, QStringLiteral("builtin"));
        // Targets are cut at the first dot and collected in a set: "clipboard.items" and
        // "clipboard.*" fall together, so four grants give three names. "*" is reported as itself
        // and not expanded.
        QCOMPARE(m_store->grantedNamespaces(notes), (QSet<QString>{"clipboard", "notes", "*"}));
        m_store->revokeAll(notes);
        QVERIFY(m_store->grantedNamespaces(notes).isEmpty());
        QVERIFY(!m_store->isAllowed(notes, QStringLiteral("notes"), ScopeMode::read));
        QCOMPARE(rows(), QStringList{"mcp:local voice.items read builtin"});
    }

    // The namespace and what lies under its "." go; names that merely look
    // alike under SQL LIKE ("_", "%", other case) stay.
    void revokeRemovesExactlyTheNamespace_data()
    {
        QTest::addColumn<QString>("namespaceName");
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QStringList>("kept");
        // SQL LIKE ignores ASCII case in SQLite by default, so a plain LIKE 'clipboard.%' would
        // also delete "Clipboard.items". The wildcard grant "*" stays as well: revoking one
        // namespace does not narrow a grant on everything.
        QTest::newRow("namespace") << "clipboard"
                                   << QStringList{"clipboard", "clipboard.items", "clipboard.*", "*", "clipboardx",
                                                  "clipboardx.items", "Clipboard.items", "CLIPBOARD"}
                                   << QStringList{"*", "CLIPBOARD", "Clipboard.items", "clipboardx", "clipboardx.items"};
        // In LIKE "_" matches any one character, so an unescaped "my_ns.%" would take "myxns.a"
        // along.
        QTest::newRow("underscore") << "my_ns" << QStringList{"my_ns.a", "myxns.a", "my_ns"} << QStringList{"myxns.a"};
        // In LIKE "%" matches any run of characters, so an unescaped "a%.%" would also remove
        // "a.x" and "abc.x", which have nothing to do with the namespace "a%".
        QTest::newRow("percent") << "a%" << QStringList{"a%.x", "abc.x", "a.x"} << QStringList{"a.x", "abc.x"};
        // Revoking "*" removes the row with that target and is not read as revoking everything;
        // "notes" stays.
        QTest::newRow("everything") << "*" << QStringList{"*", "notes"} << QStringList{"notes"};
    }
    void revokeRemovesExactlyTheNamespace()
    {
        QFETCH(QString, namespaceName);
        QFETCH(QStringList, targets);
        QFETCH(QStringList, kept);
        const ScopeSubject notes = ScopeSubject::plugin(QStringLiteral("notes"));
        const ScopeSubject other = ScopeSubject::plugin(QStringLiteral("other"));
        for (const QString& target : targets) {
            m_store->grant(notes, target, ScopeMode::write, QStringLiteral("user"));
            // The second subject gets the same targets in the other mode, so a removal that forgot
            // the subject, or a row that changed hands, shows up in the comparison.
            m_store->grant(other, target, ScopeMode::read, QStringLiteral("user"));
        }
        QVERIFY(m_store->isAllowed(notes, targets.first(), ScopeMode::write));
        m_store->revoke(notes, namespaceName);
        // The kept targets are not sorted here, so the table has to list them in byte order, the
        // order rows() returns. The other subject's rows can simply follow, because "plugin:notes"
        // sorts before "plugin:other".
        QStringList expected;
        for (const QString& target : kept)
            expected << "plugin:notes " + target + " write user";
        QStringList others;
        for (const QString& target : targets)
            others << "plugin:other " + target + " read user";
        others.sort();
        QCOMPARE(rows(), expected + others);
    }

    void manifestRequestsKeepOrderAndDropWhatCannotBeGranted()
    {
        // Ten entries go in and five come out. Permissions become reads, owned channels writes,
        // then come the channels to read and to write. "helper", "*", "clip*" and the malformed "a
        // b" are dropped, and so is the owned channel "other", which is not in the namespace of
        // the plug-in "notes".
        const auto requests = ScopeStore::manifestRequests(
            QStringLiteral("notes"),
            {QStringLiteral("helper"), QStringLiteral("clipboard"), QStringLiteral("*"), QStringLiteral("notes")},
            ChannelPermissions{QStringList{QStringLiteral("notes"), QStringLiteral("other")},
                               QStringList{QStringLiteral("voice.items"), QStringLiteral("a b")},
                               QStringList{QStringLiteral("notes.items"), QStringLiteral("clip*")}});
        // "notes" appears twice, once per mode: the list reports what was asked and does not
        // merge. Only granting folds the two into a single row with the stronger mode.
        const QList<ScopeRequest> expected{{QStringLiteral("clipboard"), ScopeMode::read},
                                           {QStringLiteral("notes"), ScopeMode::read},
                                           {QStringLiteral("notes"), ScopeMode::write},
                                           {QStringLiteral("voice.items"), ScopeMode::read},
                                           {QStringLiteral("notes.items"), ScopeMode::write}};
        QCOMPARE(requests, expected);
    }

    void readNeverWeakensWrite()
    {
        const ScopeSubject subject = ScopeSubject::plugin(QStringLiteral("notes"));
        m_store->grant(subject, QStringLiteral("notes"), ScopeMode::write, QStringLiteral("user"));
        m_store->grant(subject, QStringLiteral("notes"), ScopeMode::read, QStringLiteral("manifest"));
        // The weaker grant leaves the whole row alone, source included: it still says "user" and
        // not "manifest", so the row keeps telling who decided.
        QCOMPARE(rows(), QStringList{"plugin:notes notes write user"});
        // The cache was dropped by the writes: a read sees the table.
        QCOMPARE(m_store->loadIfNeeded().value(subject.key()).size(), 1);
        // A different target is a new row even though the write on "notes" already covers it.
        // Grants are kept per target and not reduced to the widest one.
        m_store->grant(subject, QStringLiteral("notes.items"), ScopeMode::read, QStringLiteral("manifest"));
        QCOMPARE(m_store->loadIfNeeded().value(subject.key()).size(), 2);
    }

    void installedPluginsAreSeededOnce()
    {
        // Asks for "notes" twice, as a permission (read) and as an owned channel (write), so the
        // four requests end up as three rows.
        const auto notes = manifest(QStringLiteral("notes"), {QStringLiteral("clipboard"), QStringLiteral("notes")},
                                    ChannelPermissions{QStringList{QStringLiteral("notes")}, std::nullopt,
                                                       QStringList{QStringLiteral("notes.items")}});
        const auto files = manifest(QStringLiteral("files"), {QStringLiteral("files")});

        // Nothing installed: nothing to seed, and the flag waits for a launch
        // that finds plug-ins.
        m_store->seedInstalledPlugins({});
        QVERIFY(!flag(ScopeStore::pluginsSeededKey));

        // A plug-in that already holds a grant keeps just what it holds.
        m_store->grant(ScopeSubject::plugin("files"), QStringLiteral("images"), ScopeMode::read,
                       QStringLiteral("user"));
        // "files" is passed over as a whole because it already holds a grant, although that grant
        // is for "images" and its manifest asks for something else.
        m_store->seedInstalledPlugins({notes, files});
        QVERIFY(flag(ScopeStore::pluginsSeededKey));
        // The read on "notes" is raised by the owned channel's write, never
        // lowered again.
        const QStringList seeded{"plugin:files images read user", "plugin:notes clipboard read manifest",
                                 "plugin:notes notes write manifest", "plugin:notes notes.items write manifest"};
        QCOMPARE(rows(), seeded);

        // Once per installation: a plug-in found at a later launch is not
        // seeded by this pass.
        m_store->seedInstalledPlugins({manifest(QStringLiteral("video"), {QStringLiteral("voice")})});
        // The pass is guarded by a flag for the installation, not by a check per plug-in, so
        // "video" gets nothing here even though it has neither a grant nor a record.
        QCOMPARE(rows(), seeded);
    }

    void mcpClientIsSeededOnce()
    {
        m_store->seedMCPIfNeeded();
        QVERIFY(flag(ScopeStore::mcpSeededKey));
        const QStringList seeded{"mcp:local clipboard.items read builtin", "mcp:local notes.items read builtin",
                                 "mcp:local voice.items read builtin"};
        QCOMPARE(rows(), seeded);
        // The same three grants through the store's own loading, so the seeding has not left an
        // older, empty reading in place.
        QVERIFY(m_store->loadIfNeeded().value(ScopeSubject::mcp().key()).size() == 3);

        // The user's later change stands: the seeding does not come back.
        m_store->revoke(ScopeSubject::mcp(), QStringLiteral("voice"));
        m_store->seedMCPIfNeeded();
        // The expected rows are in key order and "voice.items" is the last, so the first two are
        // what remains after revoking "voice".
        QCOMPARE(rows(), seeded.mid(0, 2));
    }

    void claudeDialBecomesGrants()
    {
        UserDefaults& defaults = UserDefaults::shared();
        defaults.set(QStringLiteral("plugin.claude.access.clipboard"), QStringLiteral("read"));
        defaults.set(QStringLiteral("plugin.claude.access.notes"), QStringLiteral("full"));
        defaults.set(QStringLiteral("plugin.claude.access.voice"), QStringLiteral("off"));
        // Not a text: not a dial setting.
        defaults.set(QStringLiteral("plugin.claude.access.images"), qint64(1));
        // What the assistant held before is replaced in each migrated
        // namespace; other namespaces keep theirs.
        const ScopeSubject claude = ScopeSubject::plugin(QStringLiteral("claude"));
        // A write on a channel whose dial is "off": the migration has to remove it, not just
        // refrain from adding something.
        m_store->grant(claude, QStringLiteral("voice.items"), ScopeMode::write, QStringLiteral("manifest"));
        m_store->grant(claude, QStringLiteral("notes.items"), ScopeMode::read, QStringLiteral("manifest"));
        m_store->grant(claude, QStringLiteral("images"), ScopeMode::read, QStringLiteral("manifest"));

        m_store->migrateClaudeDial();
        // Traced per namespace: "read" on clipboard becomes a read; "full" on notes becomes a
        // write on the namespace and replaces the read on "notes.items"; "off" on voice leaves no
        // row. The images dial is a number and is skipped, so the manifest's grant there survives.
        const QStringList migrated{"plugin:claude clipboard read user", "plugin:claude images read manifest",
                                   "plugin:claude notes write user"};
        QCOMPARE(rows(), migrated);
        QVERIFY(flag(ScopeStore::claudeMigratedKey));
        // The old settings stay where they were.
        QCOMPARE(defaults.string(QStringLiteral("plugin.claude.access.notes")), QStringLiteral("full"));

        // Once: a later change of the old setting is not migrated again.
        defaults.set(QStringLiteral("plugin.claude.access.clipboard"), QStringLiteral("off"));
        m_store->migrateClaudeDial();
        QCOMPARE(rows(), migrated);
    }

    // Manifest seeding grants only what the plug-in's record does not list,
    // records what it granted, and leaves the record alone when nothing is
    // new.
    void manifestSeedingFollowsTheRecord()
    {
        const QString id = QStringLiteral("notes");
        const std::optional<ChannelPermissions> channels =
            ChannelPermissions{QStringList{"notes"}, std::nullopt, QStringList{"notes.items"}};
        // "clipboard|read" and a bare "voice" were decided before.
        ScopeStore::saveSeededTargets(id, {"voice", "clipboard|read"});
        // Five requests can be made of this. "helper" cannot be granted, "clipboard" for reading
        // is recorded with its mode, and the bare "voice" covers that target in either mode. That
        // leaves the two writes.
        const auto granted = m_store->seedManifestGrants(id, {"clipboard", "voice", "helper"}, channels,
                                                         QStringLiteral("manifest"));
        // The return value lists what was newly granted, not all that the plug-in holds.
        QCOMPARE(granted, (QList<ScopeRequest>{request("notes", "write"), request("notes.items", "write")}));
        QCOMPARE(rows(), (QStringList{"plugin:notes notes write manifest", "plugin:notes notes.items write manifest"}));
        const QString key = ScopeStore::seededTargetsPrefix + id;
        // Two entries from before and two added. The array is looked at as well as the parsed
        // record, since a repeated entry would not show in a set.
        QCOMPARE(UserDefaults::shared().array(key)->size(), 4);
        // In byte order "." comes before "|", which is why "notes.items|write" precedes
        // "notes|write".
        QCOMPARE(sortedRecord(id), (QStringList{"clipboard|read", "notes.items|write", "notes|write", "voice"}));

        // A new version that asks for one more thing gets only that.
        QCOMPARE(m_store->seedManifestGrants(id, {"clipboard", "voice", "images"}, channels, QStringLiteral("manifest")),
                 QList<ScopeRequest>{request("images", "read")});
        // Nothing new: the record is not rewritten (it was left unsorted).
        UserDefaults::shared().set(key, QStringList{"z", "images|read", "notes|write", "notes.items|write"});
        QVERIFY(m_store->seedManifestGrants(id, {"images"}, channels, QStringLiteral("manifest")).isEmpty());
        // Saving a record sorts it, which would move "z" from the first place to the last. Finding
        // it still in front shows that nothing was written.
        QCOMPARE(UserDefaults::shared().array(key)->first().toString(), QStringLiteral("z"));

        // A bare record entry skips the write on the target as well.
        ScopeStore::saveSeededTargets(QStringLiteral("files"), {"files"});
        // An owned channel asks for a write. Had the record said "files|read", the write would
        // still have been open; the bare "files" settles both modes.
        QVERIFY(m_store->seedManifestGrants(QStringLiteral("files"), {}, ChannelPermissions{QStringList{"files"}, {}, {}},
                                            QStringLiteral("manifest"))
                    .isEmpty());
        // After an uninstall the record is gone and a new installation
        // seeds afresh.
        ScopeStore::forgetSeededTargets(QStringLiteral("files"));
        // The key itself must be gone. An empty record left behind would be a different state from
        // a plug-in that was never seeded.
        QVERIFY(!UserDefaults::shared().contains(ScopeStore::seededTargetsPrefix + "files"));
        QCOMPARE(m_store->seedManifestGrants(QStringLiteral("files"), {"files"}, std::nullopt, QStringLiteral("manifest")),
                 QList<ScopeRequest>{request("files", "read")});
    }

    // A plug-in whose consent was declined has a record (its bare targets)
    // and no grant; the launch's one-time seeding must not grant it
    // everything its manifest asks for.
    void launchSeedingSkipsPluginsWithARecord()
    {
        ScopeStore::saveSeededTargets(QStringLiteral("weather"), {"clipboard", "notes"});
        // One plug-in with a record and one without, so the test also shows that skipping the
        // first does not end the pass for the second.
        m_store->seedInstalledPlugins({manifest(QStringLiteral("weather"), {"clipboard", "notes"}),
                                       manifest(QStringLiteral("files"), {"files"})});
        // The flag is set although one plug-in was skipped: a declined consent counts as settled
        // and does not bring the pass back at the next launch.
        QVERIFY(flag(ScopeStore::pluginsSeededKey));
        QCOMPARE(rows(), QStringList{"plugin:files files read manifest"});
    }

    void records_are_sorted_by_code_point()
    {
        // Chosen because UTF-16 order and code-point order disagree about it. It is stored as the
        // pair D834 DD1E, and D834 is less than E000, so a plain QString sort would put it before
        // U+E000. By code point, 1D11E is greater than E000 and it comes last.
        const QString high = QString::fromUtf8("\xF0\x9D\x84\x9E"); // U+1D11E
        const QString private_ = QString(QChar(0xE000));
        ScopeStore::saveSeededTargets(QStringLiteral("x"), {high, private_, "b|read", "B", "a"});
        // Reads the stored array directly, since the order is what is being tested and the set of
        // targets does not keep it.
        const QVariantList stored = *UserDefaults::shared().array(ScopeStore::seededTargetsPrefix + "x");
        QStringList texts;
        for (const QVariant& value : stored)
            texts << value.toString();
        QCOMPARE(texts, (QStringList{"B", "a", "b|read", private_, high}));
    }

    void levels_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("off") << "off" << QStringList{"plugin:notes voice.items write manifest"};
        QTest::newRow("read") << "read"
                              << QStringList{"plugin:notes clipboard.items read user", "plugin:notes clipboard.x read user",
                                             "plugin:notes voice.items write manifest"};
        // A level that is not recognised is treated as "read": it neither removes the access nor
        // gives a write.
        QTest::newRow("unknown level reads") << "most"
                                             << QStringList{"plugin:notes clipboard.items read user",
                                                            "plugin:notes clipboard.x read user",
                                                            "plugin:notes voice.items write manifest"};
        // "full" gives no more than the grantable list offers: "clipboard.x" is listed for reading
        // only and stays a read.
        QTest::newRow("full") << "full"
                              << QStringList{"plugin:notes clipboard.items write user",
                                             "plugin:notes clipboard.x read user", "plugin:notes voice.items write manifest"};
    }
    void levels()
    {
        QFETCH(QString, level);
        QFETCH(QStringList, expected);
        const ScopeSubject notes = ScopeSubject::plugin(QStringLiteral("notes"));
        m_store->grant(notes, QStringLiteral("clipboard"), ScopeMode::write, QStringLiteral("manifest"));
        m_store->grant(notes, QStringLiteral("voice.items"), ScopeMode::write, QStringLiteral("manifest"));
        // What the level may hand out. The entry for "voice.items" lies outside the namespace
        // being set and must be ignored; its existing write would otherwise be replaced or its
        // source changed.
        const QList<ScopeRequest> grantable{request("clipboard.items", "write"), request("clipboard.x", "read"),
                                            request("voice.items", "read")};
        // Replaces what the subject holds in the namespace. The earlier write on "clipboard"
        // itself disappears at every level, even "full", because the bare namespace is not in the
        // grantable list.
        m_store->applyLevel(notes, QStringLiteral("clipboard"), level, grantable);
        QCOMPARE(rows(), expected);
        // Three targets, the namespace and its two channels, each recorded in both modes: six
        // entries, the same at every level. Recording refused modes too is what lets the user's
        // "off" or "read" outlast a later seeding.
        QCOMPARE(sortedRecord(QStringLiteral("notes")),
                 (QStringList{"clipboard.items|read", "clipboard.items|write", "clipboard.x|read", "clipboard.x|write",
                              "clipboard|read", "clipboard|write"}));
        // A later manifest seeding (an updated built-in plug-in) leaves the
        // user's choice alone.
        m_store->seedManifestGrants(QStringLiteral("notes"), {"clipboard"},
                                    ChannelPermissions{std::nullopt, QStringList{"clipboard.items"}, std::nullopt},
                                    QStringLiteral("manifest"));
        // The seeding asks to read "clipboard" and "clipboard.items", both already in the record.
        // Without the record, "off" would come undone here.
        QCOMPARE(rows(), expected);
    }

    void levelsOfOtherSubjectsKeepNoRecord()
    {
        // The device has the same id as a plug-in on purpose. The record is keyed by plug-in id
        // alone, so writing one for a device would block later seeding of the plug-in "notes".
        m_store->applyLevel(ScopeSubject::device(QStringLiteral("notes")), QStringLiteral("notes"), QStringLiteral("read"),
                            {request("notes.items", "write")});
        // The channel is grantable for writing, but the level "read" caps it.
        QCOMPARE(rows(), QStringList{"device:notes notes.items read user"});
        QVERIFY(ScopeStore::seededTargets(QStringLiteral("notes")).isEmpty());
    }

    void claudeLevels()
    {
        const ScopeSubject claude = ScopeSubject::plugin(QStringLiteral("claude"));
        m_store->grant(claude, QStringLiteral("notes.items"), ScopeMode::write, QStringLiteral("manifest"));
        // Takes no grantable list: the assistant is granted the bare namespace, and its earlier
        // write on the channel goes. Lowering thus works here, although a plain read grant never
        // weakens a write.
        m_store->applyClaudeLevel(QStringLiteral("notes"), QStringLiteral("read"));
        QCOMPARE(rows(), QStringList{"plugin:claude notes read user"});
        m_store->applyClaudeLevel(QStringLiteral("notes"), QStringLiteral("full"));
        QCOMPARE(rows(), QStringList{"plugin:claude notes write user"});
        m_store->applyClaudeLevel(QStringLiteral("notes"), QStringLiteral("off"));
        QVERIFY(rows().isEmpty());
    }

    void descriptionsAndConsentText_data()
    {
        QTest::addColumn<QList<ScopeRequest>>("requests");
        QTest::addColumn<QString>("text");
        // Nothing asked gives an empty text, without a heading that has nothing after it.
        QTest::newRow("none") << QList<ScopeRequest>{} << QString();
        // The read and the write concern different targets, "notes" and "notes.items", but the
        // text speaks of namespaces. The stronger mode wins, so "your notes" is named once, under
        // "Read and change".
        QTest::newRow("read and change")
            << QList<ScopeRequest>{request("clipboard", "read"), request("notes", "read"), request("notes.items", "write")}
            << "Read: your clipboard history\nRead and change: your notes";
        // "files" and "files.x" share one description and are named once. A namespace without a
        // description is shown by its target, as with "weather.today". The order is that of the
        // descriptions, so the capital in "Claude" puts it first.
        QTest::newRow("code-point order, repeats once")
            << QList<ScopeRequest>{request("files", "read"), request("claude", "read"), request("weather.today", "read"),
                                   request("files.x", "read")}
            << "Read: Claude conversations, file search, weather.today";
        // The text can describe "helper" even though a manifest request for it is dropped before
        // it gets this far. With no reads there is no "Read:" line.
        QTest::newRow("change only") << QList<ScopeRequest>{request("helper", "write"), request("agents.x", "write")}
                                     << "Read and change: the Helper, what plugins exist";
        // Sorting by code point shows within "the": "the Spanish plugin" comes before "the list"
        // because capitals precede small letters.
        QTest::newRow("every namespace")
            << QList<ScopeRequest>{request("voice", "read"), request("images", "read"), request("spanish", "read"),
                                   request("events", "read"), request("settings", "read"), request("plugins", "read")}
            << "Read: its own settings, the Spanish plugin, the list of installed plugins, the shared event store, "
               "your images, your voice recordings";
        // The alert says what the video namespace holds; the settings rows
        // name it as it is (TestSettingsSchema).
        QTest::newRow("video") << QList<ScopeRequest>{request("video", "write"), request("video.items", "read")}
                               << "Read and change: your video files";
    }
    void descriptionsAndConsentText()
    {
        QFETCH(QList<ScopeRequest>, requests);
        QFETCH(QString, text);
        QCOMPARE(ScopeStore::consentText(requests), text);
    }

    // A store whose table cannot be written: every one-time operation logs,
    // leaves its flag unset and so runs again at the next launch.
    void failedWritesLeaveTheFlagsUnset_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("flagKey");
        QTest::newRow("installed plug-ins") << "plugins" << ScopeStore::pluginsSeededKey;
        QTest::newRow("MCP client") << "mcp" << ScopeStore::mcpSeededKey;
        QTest::newRow("assistant dial") << "claude" << ScopeStore::claudeMigratedKey;
        // A level has no flag of its own; the plug-in's record plays that part, and a record kept
        // after a failed write would claim a choice that the table does not hold.
        QTest::newRow("level") << "level" << ScopeStore::seededTargetsPrefix + "notes";
    }
    void failedWritesLeaveTheFlagsUnset()
    {
        QFETCH(QString, operation);
        QFETCH(QString, flagKey);
        auto pool = TestDatabase::emptyPool(QStringLiteral("no-scopes"));
        ScopeStore store(*pool);
        // Gives the dial migration a setting to carry over, so that it has a write that can fail.
        UserDefaults::shared().set(QStringLiteral("plugin.claude.access.clipboard"), QStringLiteral("read"));

        if (operation == "plugins")
            store.seedInstalledPlugins({manifest(QStringLiteral("notes"), {QStringLiteral("notes")})});
        else if (operation == "mcp")
            store.seedMCPIfNeeded();
        else if (operation == "level")
            store.applyLevel(ScopeSubject::plugin(QStringLiteral("notes")), QStringLiteral("notes"), QStringLiteral("off"), {});
        else
            store.migrateClaudeDial();
        // contains() and not flag(): the key must be absent, not merely false, and for the level
        // it holds a list and not a bool.
        QVERIFY(!UserDefaults::shared().contains(flagKey));
        // Only manifest seeding passes the failure on.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, store.seedManifestGrants(QStringLiteral("notes"), {"notes"}, std::nullopt,
                                                                         QStringLiteral("manifest")));
        // The record is written after the grants, not before. The other way round, a failed
        // seeding would leave its targets marked as decided and a later attempt would skip them.
        QVERIFY(!UserDefaults::shared().contains(ScopeStore::seededTargetsPrefix + "notes"));
        // A failed load yields no grants rather than an error.
        QVERIFY(store.loadIfNeeded().isEmpty());
    }

    // A check made on the main thread while the database moves to another
    // file finds no grants there, but that is kept as no answer: once the
    // move is over the grants hold again.
    void aCheckDuringAMoveIsNotKept()
    {
        const ScopeSubject notes = ScopeSubject::plugin(QStringLiteral("notes"));
        m_store->grant(notes, QStringLiteral("notes"), ScopeMode::write, QStringLiteral("user"));
        {
            HeldMove move(*m_pool);
            // The move has to be under way before the check is made; otherwise the check could be
            // answered from the database as it was and would prove nothing.
            QVERIFY(move.waitUntilHeld());
            QVERIFY(!m_store->isAllowed(notes, QStringLiteral("notes.items"), ScopeMode::read));
            move.release();
            // The hold must have ended through the release() above. If the watchdog had ended it,
            // the check might have been answered after the move.
            QVERIFY(!move.releasedByWatchdog());
        }
        // Asks for more than the check during the move did, a write and not a read, and the grant
        // on "notes" covers it. If the empty result had been kept, this would be refused.
        QVERIFY(m_store->isAllowed(notes, QStringLiteral("notes.items"), ScopeMode::write));
        QVERIFY(m_store->hasGrant(notes, QStringLiteral("notes"), ScopeMode::read));
    }

    // The database replaced by one that lost grant rows, as a salvage may
    // leave it: the checks answer from the file the pool stands on now,
    // not from what the old one held.
    void aMoveDropsTheGrantsReadBefore()
    {
        const ScopeSubject mcp = ScopeSubject::mcp();
        const ScopeSubject notes = ScopeSubject::plugin(QStringLiteral("notes"));
        m_store->grant(mcp, QStringLiteral("voice.items"), ScopeMode::write, QStringLiteral("user"));
        m_store->grant(notes, QStringLiteral("notes"), ScopeMode::read, QStringLiteral("user"));
        // Makes the store load both grants before the move, so there is something old that has to
        // be dropped.
        QVERIFY(m_store->isAllowed(mcp, QStringLiteral("voice.items"), ScopeMode::write));
        // Moves the pool to the path it already has. The row is deleted through a separate
        // Database on the file handed to the callback, so the store is not told about it and can
        // only notice by loading again after the move.
        m_pool->moveTo(m_pool->path(), [](const QString& previous) {
            Database file(previous, Database::Mode::ReadWrite);
            file.execute(QStringLiteral("DELETE FROM scopeGrant WHERE subject = 'mcp:local'"));
        });
        QVERIFY(!m_store->isAllowed(mcp, QStringLiteral("voice.items"), ScopeMode::read));
        // The surviving grant is still found, so the store has read the new file and has not
        // simply emptied what it held.
        QVERIFY(m_store->isAllowed(notes, QStringLiteral("notes"), ScopeMode::read));
    }
};

ZX_TEST_MAIN(TestScopeStore)
#include "TestScopeStore.moc"
