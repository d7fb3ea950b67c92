#include "Database/DatabasePool.h"
#include "Platform/UserDefaults.h"
#include "Plugins/ScopeStore.h"
#include "TestDatabase.h"
#include "TestMain.h"

// The launch's one-time grants on a real database file: seeding the installed
// plug-ins, the local MCP client and the assistant's older access settings,
// each guarded by its flag, and each leaving its flag unset when the store
// cannot be written, so that the next launch tries again.
namespace {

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

bool flag(const QString& key)
{
    return UserDefaults::shared().optionalBool(key).value_or(false);
}

} // namespace

class TestScopeStore : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<ScopeStore> m_store;

    // "subject target mode source" for every row, in key order.
    QStringList rows()
    {
        QStringList result;
        const auto fetched = m_pool->read([](Database& db) {
            return db.fetchAll(QStringLiteral(
                "SELECT subject, target, mode, source FROM scopeGrant ORDER BY subject, target"));
        });
        for (const Row& row : fetched)
            result << QStringList{row.text("subject"), row.text("target"), row.text("mode"), row.text("source")}.join(' ');
        return result;
    }

private slots:
    void init()
    {
        UserDefaults::shared().resetForTesting();
        m_pool = TestDatabase::migratedPool(QStringLiteral("scopes"));
        m_store = std::make_unique<ScopeStore>(*m_pool);
    }

    void cleanup()
    {
        m_store.reset();
        m_pool.reset();
    }

    void manifestRequestsKeepOrderAndDropWhatCannotBeGranted()
    {
        const auto requests = ScopeStore::manifestRequests(
            QStringLiteral("notes"),
            {QStringLiteral("helper"), QStringLiteral("clipboard"), QStringLiteral("*"), QStringLiteral("notes")},
            ChannelPermissions{QStringList{QStringLiteral("notes"), QStringLiteral("other")},
                               QStringList{QStringLiteral("voice.items"), QStringLiteral("a b")},
                               QStringList{QStringLiteral("notes.items"), QStringLiteral("clip*")}});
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
        QCOMPARE(rows(), QStringList{"plugin:notes notes write user"});
        // The cache was dropped by the writes: a read sees the table.
        QCOMPARE(m_store->loadIfNeeded().value(subject.key()).size(), 1);
        m_store->grant(subject, QStringLiteral("notes.items"), ScopeMode::read, QStringLiteral("manifest"));
        QCOMPARE(m_store->loadIfNeeded().value(subject.key()).size(), 2);
    }

    void installedPluginsAreSeededOnce()
    {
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
        QCOMPARE(rows(), seeded);
    }

    void mcpClientIsSeededOnce()
    {
        m_store->seedMCPIfNeeded();
        QVERIFY(flag(ScopeStore::mcpSeededKey));
        const QStringList seeded{"mcp:local clipboard.items read builtin", "mcp:local notes.items read builtin",
                                 "mcp:local voice.items read builtin"};
        QCOMPARE(rows(), seeded);
        QVERIFY(m_store->loadIfNeeded().value(ScopeSubject::mcp().key()).size() == 3);

        // The user's later change stands: the seeding does not come back.
        m_store->revoke(ScopeSubject::mcp(), QStringLiteral("voice"));
        m_store->seedMCPIfNeeded();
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
        m_store->grant(claude, QStringLiteral("voice.items"), ScopeMode::write, QStringLiteral("manifest"));
        m_store->grant(claude, QStringLiteral("notes.items"), ScopeMode::read, QStringLiteral("manifest"));
        m_store->grant(claude, QStringLiteral("images"), ScopeMode::read, QStringLiteral("manifest"));

        m_store->migrateClaudeDial();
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

    // A store whose table cannot be written: every one-time operation logs,
    // leaves its flag unset and so runs again at the next launch.
    void failedWritesLeaveTheFlagsUnset_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("flagKey");
        QTest::newRow("installed plug-ins") << "plugins" << ScopeStore::pluginsSeededKey;
        QTest::newRow("MCP client") << "mcp" << ScopeStore::mcpSeededKey;
        QTest::newRow("assistant dial") << "claude" << ScopeStore::claudeMigratedKey;
    }
    void failedWritesLeaveTheFlagsUnset()
    {
        QFETCH(QString, operation);
        QFETCH(QString, flagKey);
        auto pool = TestDatabase::emptyPool(QStringLiteral("no-scopes"));
        ScopeStore store(*pool);
        UserDefaults::shared().set(QStringLiteral("plugin.claude.access.clipboard"), QStringLiteral("read"));

        if (operation == "plugins")
            store.seedInstalledPlugins({manifest(QStringLiteral("notes"), {QStringLiteral("notes")})});
        else if (operation == "mcp")
            store.seedMCPIfNeeded();
        else
            store.migrateClaudeDial();
        QVERIFY(!UserDefaults::shared().contains(flagKey));
        // A failed load yields no grants rather than an error.
        QVERIFY(store.loadIfNeeded().isEmpty());
    }
};

ZX_TEST_MAIN(TestScopeStore)
#include "TestScopeStore.moc"
