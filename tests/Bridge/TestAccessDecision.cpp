// Who may run which call and touch which channel, decided on real grants in
// a real scope store over a migrated SQLite file, with the exact texts a
// refused caller gets.

#include "Bridge/AccessDecision.h"
#include "Database/DatabasePool.h"
#include "Platform/UserDefaults.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "Plugins/ScopeSubject.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <memory>

namespace {

// Both hints begin with a space because denied() appends them straight after the full stop.
const QString manifestHint = QStringLiteral(" It is granted from the plugin's manifest when it is installed.");
const QString settingsHint = QStringLiteral(" Change it in Settings, Claude.");

// The refusal spelled out by hand, so that a change of wording in AccessDecision fails the tests.
// denied("weather", "read", "notes") gives "Permission denied: 'weather' has no read access to
// 'notes'." followed by the manifest hint.
QString denied(const QString& id, const QString& mode, const QString& target, const QString& hint = manifestHint)
{
    return QStringLiteral("Permission denied: '") + id + QStringLiteral("' has no ") + mode +
           QStringLiteral(" access to '") + target + QStringLiteral("'.") + hint;
}

} // namespace

// Table-driven for the most part: a slot ending in _data fills rows, and Qt Test runs the slot of
// the same name once per row. Rows carry their grants as text, which grant() writes to the store
// before the question is asked.
class TestAccessDecision : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;
    // Built on the pool and declared after it, so that it is destroyed first.
    std::unique_ptr<ScopeStore> m_store;

    // "<plug-in id> <target> <read|write>" per grant.
    void grant(const QStringList& grants)
    {
        for (const QString& line : grants) {
            // Needs exactly three words with single spaces between them. The mode is dereferenced
            // unchecked, so it has to be a word modeFromText() knows, such as read or write.
            const QStringList parts = line.split(u' ');
            m_store->grant(ScopeSubject::plugin(parts[0]), parts[1], *ScopeStore::modeFromText(parts[2]),
                           QStringLiteral("user"));
        }
    }

private slots:
    // Runs before each test function and before each row of a table, so a row's grants never reach
    // the next one. Rows without grants count on this.
    void init()
    {
        // The old store goes before the pool it was built on is replaced.
        m_store.reset();
        m_pool = TestDatabase::migratedPool(QStringLiteral("access"));
        m_store = std::make_unique<ScopeStore>(*m_pool);
    }

    // One row per question: the bridge, its grants, the question, its
    // target and mode (or the method, for the assistant's dial), and the
    // answer: "allowed", "denied", or the exact refusal text.
    void decisions_data()
    {
        // The answer is compared as text whatever the question returns, which lets one table serve
        // five different calls. For canReadChannel the mode column only informs the reader, since
        // that call takes no mode.
        QTest::addColumn<QString>("bridge");
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("answer");

        const QStringList none;
        const QStringList notesRead{"weather notes.items read"};
        // The three device rows have no grants at all: decisions() turns this id into the device
        // flag, and that alone has to open targets nobody has heard of.
        QTest::newRow("device proxy, any target") << "_device" << none << "checkAccess" << "nothing.known" << "write" << "allowed";
        QTest::newRow("device proxy, any channel") << "_device" << none << "canAccessChannel" << "weird.x" << "write" << "allowed";
        QTest::newRow("device proxy reads any channel") << "_device" << none << "canReadChannel" << "voice.items" << "read" << "allowed";
        // Some namespaces need no grant, not even for writing. The next row guards the limit of
        // that: a dotted target is not let through as a free one.
        QTest::newRow("free namespace") << "weather" << none << "checkAccess" << "agents" << "write" << "allowed";
        QTest::newRow("free is the whole target") << "weather" << none << "checkAccess" << "helper.x" << "read"
                                                  << denied("weather", "read", "helper.x");
        // A plug-in's id is also its own namespace, and the channels below it, here
        // notes-sync.items, come with it.
        QTest::newRow("own namespace") << "notes-sync" << none << "checkAccess" << "notes-sync" << "write" << "allowed";
        QTest::newRow("own channel read") << "notes-sync" << none << "canReadChannel" << "notes-sync.items" << "read" << "allowed";
        QTest::newRow("own channel write") << "notes-sync" << none << "canAccessChannel" << "notes-sync.items" << "write" << "allowed";
        // Only _device gets the device flag, so this id is judged like a plug-in's, and the row
        // pins that it can't claim a namespace by its own name.
        QTest::newRow("reserved id has no own namespace") << "_system" << none << "checkAccess" << "_system" << "write"
                                                          << denied("_system", "write", "_system");
        // The grant names only the channel notes.items, yet checkAccess on the bare namespace
        // notes passes for reading. The rows below mark where that fallback ends: not for writes,
        // and not in canAccessChannel, which refuses the same bare name.
        QTest::newRow("channel grant opens the namespace's reads") << "weather" << notesRead << "checkAccess" << "notes" << "read" << "allowed";
        QTest::newRow("but not its writes") << "weather" << notesRead << "checkAccess" << "notes" << "write"
                                            << denied("weather", "write", "notes");
        QTest::newRow("channel check has no namespace fallback") << "weather" << notesRead << "canAccessChannel" << "notes" << "read" << "denied";
        QTest::newRow("granted channel read") << "weather" << notesRead << "canReadChannel" << "notes.items" << "read" << "allowed";
        QTest::newRow("granted channel, no write") << "weather" << notesRead << "checkAccess" << "notes.items" << "write"
                                                   << denied("weather", "write", "notes.items");
        // Asking for voice.items with a grant on its sibling voice.other must fail. If the
        // namespace fallback applied to dotted targets too, any one channel grant would open all
        // its siblings for reading.
        QTest::newRow("dotted target stops before the fallback") << "weather" << QStringList{"weather voice.other read"}
                                                                 << "checkAccess" << "voice.items" << "read"
                                                                 << denied("weather", "read", "voice.items");
        QTest::newRow("no grant") << "weather" << none << "checkAccess" << "notes" << "read" << denied("weather", "read", "notes");
        QTest::newRow("no grant, unread channel") << "weather" << none << "canReadChannel" << "notes.items" << "read" << "denied";
        // Write includes read, so a single write grant is enough for both.
        QTest::newRow("write grant meets a read") << "weather" << QStringList{"weather clipboard.items write"} << "checkAccess"
                                                  << "clipboard.items" << "read" << "allowed";
        QTest::newRow("prefix grant") << "weather" << QStringList{"weather notes.* read"} << "canReadChannel" << "notes.items" << "read" << "allowed";
        // The grant would be more than enough, but it belongs to radio: grants count for their own
        // subject only.
        QTest::newRow("another plug-in's grant") << "weather" << QStringList{"radio notes.items write"} << "checkAccess"
                                                 << "notes" << "read" << denied("weather", "read", "notes");
        // The assistant's refusal has the same wording up to the hint, which points to Settings
        // instead of the manifest.
        QTest::newRow("assistant's hint") << "claude" << none << "checkAccess" << "notes" << "write"
                                          << denied("claude", "write", "notes", settingsHint);

        // A read grant on one channel puts the dial for the whole clipboard namespace at read. In
        // the claudeMethodDenial rows the mode column holds the method name.
        const QStringList claudeReads{"claude clipboard.items read"};
        QTest::newRow("dial read refuses a write method") << "claude" << claudeReads << "claudeMethodDenial" << "clipboard" << "add"
            << "Claude has read-only access to 'clipboard'; 'add' needs Full access (Settings → Claude).";
        QTest::newRow("dial read lets a read through") << "claude" << claudeReads << "claudeMethodDenial" << "clipboard" << "getContent" << "allowed";
        // At read the method's name decides, and this one is refused like a write even though it
        // sounds like a read.
        QTest::newRow("dial read, a read beyond the first ten") << "claude" << claudeReads << "claudeMethodDenial" << "clipboard" << "query"
            << "Claude has read-only access to 'clipboard'; 'query' needs Full access (Settings → Claude).";
        // With no grant even a listing is refused, and with a different text: "disabled" rather
        // than "read-only".
        QTest::newRow("dial off") << "claude" << none << "claudeMethodDenial" << "clipboard" << "list"
                                  << "Access to 'clipboard' is disabled for Claude in Settings.";
        // The grant may also name the namespace itself instead of a channel in it; write there
        // opens deletion too.
        QTest::newRow("dial full") << "claude" << QStringList{"claude clipboard write"} << "claudeMethodDenial" << "clipboard" << "delete" << "allowed";
        QTest::newRow("own namespace is full") << "claude" << none << "claudeMethodDenial" << "claude" << "delete" << "allowed";
        // Weather holds no grant, yet this check lets it pass, because it judges the assistant
        // alone. An "allowed" here therefore says nothing about what checkAccess would answer for
        // another plug-in.
        QTest::newRow("dial is the assistant's only") << "weather" << none << "claudeMethodDenial" << "clipboard" << "add" << "allowed";
        // The channel variant is asked about clipboard.items but names only the namespace in its
        // refusal, and no method.
        QTest::newRow("channel write at read") << "claude" << claudeReads << "claudeChannelDenial" << "clipboard.items" << "write"
                                               << "Claude has read-only access to 'clipboard' (Settings → Claude).";
        QTest::newRow("channel read at read") << "claude" << claudeReads << "claudeChannelDenial" << "clipboard.items" << "read" << "allowed";
        QTest::newRow("channel off") << "claude" << claudeReads << "claudeChannelDenial" << "notes.items" << "read"
                                     << "Access to 'notes' is disabled for Claude in Settings.";
        // The last three rows put the assistant through the ordinary channel check, where it is
        // treated like a plug-in: granted channels and its own are open, others are not.
        QTest::newRow("assistant reads a granted channel") << "claude" << claudeReads << "canReadChannel" << "clipboard.items" << "read" << "allowed";
        QTest::newRow("assistant reads its sessions") << "claude" << none << "canReadChannel" << "claude.sessions" << "read" << "allowed";
        QTest::newRow("assistant without a grant") << "claude" << none << "canReadChannel" << "voice.items" << "read" << "denied";
    }

    // Puts one row's question to a fresh decision. The last branch takes every question not named
    // above it, so a misspelt one in the table would silently run as claudeChannelDenial.
    void decisions()
    {
        QFETCH(QString, bridge);
        QFETCH(QStringList, grants);
        QFETCH(QString, question);
        QFETCH(QString, target);
        QFETCH(QString, mode);
        QFETCH(QString, answer);
        grant(grants);
        // The third argument is the catalogue standing; false makes the caller a bundled copy, so
        // origin plays no part in this table.
        const AccessDecision decision(bridge, bridge == u"_device", false, *m_store);
        const ScopeMode scopeMode = mode == u"write" ? ScopeMode::write : ScopeMode::read;
        // Two ways of turning a result into the answer column: said() for the calls that return a
        // bool, text() for those that return a refusal, where an empty optional means allowed.
        auto said = [](bool allowed) { return allowed ? QStringLiteral("allowed") : QStringLiteral("denied"); };
        auto text = [](const std::optional<QString>& denial) { return denial.value_or(QStringLiteral("allowed")); };

        if (question == u"checkAccess") {
            const bool allowed = decision.checkAccess(target, scopeMode);
            // The message is only asked for after a refusal, so a row expecting "allowed" never
            // depends on its wording.
            QCOMPARE(allowed ? QStringLiteral("allowed") : decision.permissionDeniedMessage(target, scopeMode), answer);
        } else if (question == u"canAccessChannel") {
            QCOMPARE(said(decision.canAccessChannel(target, scopeMode)), answer);
        } else if (question == u"canReadChannel") {
            QCOMPARE(said(decision.canReadChannel(target)), answer);
        } else if (question == u"claudeMethodDenial") {
            QCOMPARE(text(decision.claudeMethodDenial(target, mode)), answer);
        } else {
            QCOMPARE(text(decision.claudeChannelDenial(target, mode == u"write")), answer);
        }
    }

    // The assistant's level for a namespace, from its grants.
    void dial_data()
    {
        // The three levels are full, read and off. The highest grant that touches the namespace
        // sets the level, whether it names the namespace, a channel in it or everything.
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("level");
        // An empty name and the assistant's own are full without any grant.
        QTest::newRow("empty namespace") << QStringList{} << "" << "full";
        QTest::newRow("its own") << QStringList{} << "claude" << "full";
        // Write on a single channel already lifts its whole namespace to full.
        QTest::newRow("write on a channel") << QStringList{"claude clipboard.items write"} << "clipboard" << "full";
        QTest::newRow("read on the namespace") << QStringList{"claude clipboard read"} << "clipboard" << "read";
        QTest::newRow("read everywhere") << QStringList{"claude * read"} << "voice" << "read";
        // Levels don't spill over: write on notes leaves voice at the read its own grant gives.
        QTest::newRow("write there, read here") << QStringList{"claude notes write", "claude voice.items read"} << "voice" << "read";
        QTest::newRow("nothing") << QStringList{} << "clipboard" << "off";
        // Names are compared whole; a plain prefix match would give clipboardx the clipboard's
        // level.
        QTest::newRow("a longer namespace is another") << QStringList{"claude clipboard write"} << "clipboardx" << "off";
        QTest::newRow("another plug-in's grant") << QStringList{"weather clipboard write"} << "clipboard" << "off";
    }

    // Asks the store directly, without a decision object or a caller's id. The subject is the
    // assistant by definition, which is why a grant to weather yields off.
    void dial()
    {
        QFETCH(QStringList, grants);
        QFETCH(QString, nameSpace);
        QFETCH(QString, level);
        grant(grants);
        QCOMPARE(AccessDecision::claudeAccessLevel(*m_store, nameSpace), level);
    }

    // A change of grants changes the next answer: the store's cache does
    // not keep a withdrawn grant alive.
    void revokedGrantIsDeniedAtOnce()
    {
        grant({"weather notes.items read"});
        const AccessDecision decision(QStringLiteral("weather"), false, false, *m_store);
        // Besides proving the grant works, this first question gives the store the chance to cache
        // it before it is withdrawn.
        QVERIFY(decision.canReadChannel(QStringLiteral("notes.items")));
        // Revokes notes although the grant was for notes.items: withdrawing a namespace takes the
        // grants on its channels with it. The same decision object is then asked again, so it must
        // not hold on to its earlier answer.
        m_store->revoke(ScopeSubject::plugin(QStringLiteral("weather")), QStringLiteral("notes"));
        QVERIFY(!decision.canReadChannel(QStringLiteral("notes.items")));
        QVERIFY(!decision.checkAccess(QStringLiteral("notes"), ScopeMode::read));
    }

    // A built-in plug-in's namespace holds the user's data: the bundled copy
    // reaches it without a grant, a copy from the catalogue that took the
    // id only through the grants the user allowed. Other ids keep their own
    // namespace whatever their origin.
    void catalogueCopiesOfBuiltInsNeedGrants_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("fromCatalogue");
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<bool>("reaches");
        // Four rows per id: bundled without grants, from the catalogue without grants, with a
        // grant that belongs to weather, and with a grant of its own. Only the two in the middle
        // are kept out.
        for (const char* id : {"notes", "files", "claude", "spanish", "video"}) {
            const QString builtIn = QString::fromLatin1(id);
            QTest::addRow("bundled %s", id) << builtIn << false << QStringList{} << true;
            QTest::addRow("catalogue %s", id) << builtIn << true << QStringList{} << false;
            QTest::addRow("catalogue %s, another's grant", id)
                << builtIn << true << QStringList{"weather " + builtIn + " write"} << false;
            QTest::addRow("catalogue %s, allowed", id) << builtIn << true << QStringList{builtIn + " " + builtIn + " write"}
                                                       << true;
        }
        // The counterpart to the rows above: an id that isn't built in keeps its namespace without
        // a grant even when it comes from the catalogue.
        QTest::newRow("catalogue plug-in of its own") << "notes-sync" << true << QStringList{} << true;
    }
    // Each row is decided twice, the second time with the recorded origin turned round, to show
    // how a caller's standing and the record work together.
    void catalogueCopiesOfBuiltInsNeedGrants()
    {
        QFETCH(QString, id);
        QFETCH(bool, fromCatalogue);
        QFETCH(QStringList, grants);
        QFETCH(bool, reaches);
        // Reset here as well as at the end, because a failing check returns early and skips the
        // last line.
        UserDefaults::shared().resetForTesting();
        QVERIFY(PluginManager::recordCatalogueCopy(id, fromCatalogue));
        grant(grants);
        const QString channel = id + QStringLiteral(".items");
        // Decided with the standing the caller was made with, and again after
        // the record said otherwise: a caller made as the catalogue's stays
        // it when the bundled copy is recorded later (it had it reinstalled),
        // one made as the bundled copy loses the reach once a copy from the
        // catalogue is recorded.
        const auto decide = [&](bool madeAsCatalogueCopy, bool expected) {
            const AccessDecision decision(id, false, madeAsCatalogueCopy, *m_store);
            QCOMPARE(decision.checkAccess(id, ScopeMode::read), expected);
            QCOMPARE(decision.checkAccess(id, ScopeMode::write), expected);
            QCOMPARE(decision.canAccessChannel(channel, ScopeMode::write), expected);
            QCOMPARE(decision.canReadChannel(channel), expected);
            // The expected hint depends on the id, since claude is one of the built-in ids tested
            // here and gets the Settings text.
            if (!expected)
                QCOMPARE(decision.permissionDeniedMessage(id, ScopeMode::read),
                         denied(id, "read", id, id == u"claude" ? settingsHint : manifestHint));
        };
        decide(fromCatalogue, reaches);
        // A failing QCOMPARE inside the lambda only leaves the lambda, so the failure has to be
        // looked for here before going on.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(PluginManager::recordCatalogueCopy(id, !fromCatalogue));
        // A catalogue caller expects its first answer again: "catalogue notes" stays refused
        // although the record now says bundled. A bundled caller is now measured as a catalogue
        // copy: "bundled notes" was let in at first and, having no grants, must be refused here.
        decide(fromCatalogue, fromCatalogue ? reaches : !PluginManager::builtInPluginIds.contains(id) || !grants.isEmpty());
        UserDefaults::shared().resetForTesting();
    }

    // What a call is decided on: the namespace's scope target and the mode
    // its method gives.
    void callTargetsAndModes()
    {
        // The images namespace has no scope of its own and is decided on the clipboard's channel;
        // notes stands for itself.
        QCOMPARE(AccessDecision::scopeTarget(QStringLiteral("images")), QStringLiteral("clipboard.items"));
        QCOMPARE(AccessDecision::scopeTarget(QStringLiteral("notes")), QStringLiteral("notes"));
        // GETALL shows that case doesn't matter.
        for (const char* read : {"getContent", "GETALL", "listWorkspaceFiles", "history", "subscribe"})
            QCOMPARE(AccessDecision::modeOf(QString::fromLatin1(read)), ScopeMode::read);
        // A name that isn't recognised as a read counts as a write, the stricter of the two. That
        // covers the empty name and also "lists", although it begins like the read
        // listWorkspaceFiles.
        for (const char* write : {"setText", "add", "delete", "lists", ""})
            QCOMPARE(AccessDecision::modeOf(QString::fromLatin1(write)), ScopeMode::write);
    }
};

ZX_TEST_MAIN(TestAccessDecision)
#include "TestAccessDecision.moc"
