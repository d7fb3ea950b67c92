// Events reaching real plug-in pages in the web engine under Xvfb through
// their subscriptions: each page by its own patterns and grants, one emit
// per distinct pattern, patterns with quotes and line breaks intact, a
// page's post heard by another page, and nothing more once a grant is
// withdrawn although the subscription stays.

#include "Bridge/EventDelivery.h"
#include "Bridge/PluginBridge.h"
#include "Platform/ScriptText.h"
#include "Plugins/ScopeSubject.h"
#include "PluginPageTab.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <thread>

namespace {

constexpr int pageTimeoutMs = 60000;

// `sub(pattern)` subscribes and logs "pattern|channel|content" per callback;
// every emit the page gets is counted by its name; `done` turns true once
// the calls sent before it have been answered.
const QByteArray subscribingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.heard = [];
window.emits = [];
var emit = quarvelline._emit;
quarvelline._emit = function(name, data) { window.emits.push(name); emit(name, data); };
window.sub = function(pattern) {
    quarvelline.events.subscribe(pattern, function(p) {
        window.heard.push(pattern + '|' + p.channel + '|' + p.event.content);
    });
};
window.sync = function() {
    window.done = false;
    quarvelline.events.search({query: 'nothinghere'}).then(function() { window.done = true; },
                                                            function(e) { window.done = 'error ' + e.message; });
};
window.ready = true;
</script></head><body>subscribing</body></html>)";

void grant(const QString& pluginId, const QString& target, ScopeMode mode)
{
    ScopeStore::shared().grant(ScopeSubject::plugin(pluginId), target, mode, QStringLiteral("user"));
}

} // namespace

class TestEventDelivery : public QObject {
    Q_OBJECT

    static std::unique_ptr<PluginHostViewController> openTab(const QString& id)
    {
        return PluginPageTab::open(id, subscribingPage);
    }

    static QString inPage(PluginHostViewController& tab, const QString& script)
    {
        return PluginPageTab::evaluate(tab, script);
    }

    static QStringList log(PluginHostViewController& tab, const QString& name)
    {
        QStringList entries;
        const QJsonArray array =
            QJsonDocument::fromJson(inPage(tab, QStringLiteral("JSON.stringify(") + name + u')').toUtf8()).array();
        for (const QJsonValue& entry : array)
            entries << entry.toString();
        return entries;
    }

    // Waits until the page's calls sent so far are answered.
    static QString synced(PluginHostViewController& tab)
    {
        inPage(tab, QStringLiteral("sync(); 0"));
        (void)QTest::qWaitFor([&] { return inPage(tab, QStringLiteral("String(done)")) != u"false"; }, pageTimeoutMs);
        return inPage(tab, QStringLiteral("String(done)"));
    }

    static void post(const QString& channel, const QString& content)
    {
        bool answered = false;
        PluginBridge::deviceProxy()->handleRPC(QStringLiteral("events"), QStringLiteral("post"),
                                               {{"channel", channel}, {"content", content}},
                                               [&](std::optional<QString> error, std::optional<QJsonValue>) {
                                                   answered = true;
                                                   QVERIFY2(!error, qPrintable(error.value_or(QString())));
                                               });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
    }

    static void emitOn(const QString& channel, const QString& content)
    {
        bool answered = false;
        PluginBridge::deviceProxy()->handleRPC(QStringLiteral("events"), QStringLiteral("emit"),
                                               {{"channel", channel}, {"data", QJsonObject{{"content", content}}}},
                                               [&](std::optional<QString> error, std::optional<QJsonValue>) {
                                                   answered = true;
                                                   QVERIFY2(!error, qPrintable(error.value_or(QString())));
                                               });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
    }

private slots:
    // The pattern and every text enter the script through the encoder: a
    // quote, a backslash, CR, LF and U+2028 in a page's pattern still
    // name its listener.
    void scriptsCarryAwkwardPatterns()
    {
        EventDelivery delivery(QStringLiteral("a.b"), QJsonObject{{"content", "x"}});
        const QHash<QString, QString> subscriptions{{"1", "a.*"}, {"2", "a.b"}, {"3", "a.*"}, {"4", "b.*"}, {"5", "a*b"}};
        QCOMPARE(delivery.matchingPatterns(subscriptions), QStringList({"a*b", "a.*", "a.b"}));
        const QString awkward = QStringLiteral("a.'\"\\\r\n\u2028");
        QVERIFY(delivery.script(awkward).contains(ScriptText::string(QStringLiteral("event:") + awkward)));
    }

    void subscriptionsAcrossTwoPages()
    {
        const QString odd = QStringLiteral("beta.it's \"odd\"\r\n\\ </script>");
        grant("alpha", "events", ScopeMode::read);
        grant("alpha", "notes", ScopeMode::read);
        grant("beta", "events", ScopeMode::read);
        grant("beta", "notes", ScopeMode::read);
        grant("beta", "alpha.inbox", ScopeMode::write);
        auto alpha = openTab(QStringLiteral("alpha"));
        auto beta = openTab(QStringLiteral("beta"));
        QVERIFY(alpha && alpha->webView() && alpha->webView()->hasView());
        QVERIFY(beta && beta->webView() && beta->webView()->hasView());

        inPage(*alpha, QStringLiteral("sub('notes.*'); sub('notes.items'); sub('notes.*'); sub('alpha.*'); 0"));
        inPage(*beta, QStringLiteral("sub('notes.items'); sub(") + ScriptText::string(odd) + QStringLiteral("); 0"));
        QCOMPARE(synced(*alpha), QStringLiteral("true"));
        QCOMPARE(synced(*beta), QStringLiteral("true"));

        // Two patterns of alpha match: two emits, the first heard by both
        // of its callbacks.
        post(QStringLiteral("notes.items"), QStringLiteral("n1"));
        QTRY_COMPARE_WITH_TIMEOUT(log(*alpha, "heard"),
                                  QStringList({"notes.*|notes.items|n1", "notes.*|notes.items|n1",
                                               "notes.items|notes.items|n1"}),
                                  pageTimeoutMs);
        QCOMPARE(log(*alpha, "emits"), QStringList({"event:notes.*", "event:notes.items"}));
        QTRY_COMPARE_WITH_TIMEOUT(log(*beta, "heard"), QStringList({"notes.items|notes.items|n1"}), pageTimeoutMs);

        // A page's post reaches the other page by its own pattern.
        inPage(*beta, QStringLiteral("quarvelline.events.post('alpha.inbox', {content: 'from beta'}); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(log(*alpha, "heard").value(3), QStringLiteral("alpha.*|alpha.inbox|from beta"),
                                  pageTimeoutMs);

        post(odd, QStringLiteral("odd one"));
        QTRY_COMPARE_WITH_TIMEOUT(log(*beta, "heard").value(1), odd + u'|' + odd + QStringLiteral("|odd one"), pageTimeoutMs);

        // Alpha loses its grant: its subscriptions stay, nothing of notes
        // reaches it; beta still hears. The marker on alpha's own channel
        // comes after the second post in alpha's queue.
        ScopeStore::shared().revoke(ScopeSubject::plugin("alpha"), QStringLiteral("notes"));
        post(QStringLiteral("notes.items"), QStringLiteral("n2"));
        post(QStringLiteral("alpha.end"), QStringLiteral("marker"));
        QTRY_COMPARE_WITH_TIMEOUT(log(*alpha, "heard").size(), 5, pageTimeoutMs);
        QCOMPARE(log(*alpha, "heard"),
                 QStringList({"notes.*|notes.items|n1", "notes.*|notes.items|n1", "notes.items|notes.items|n1",
                              "alpha.*|alpha.inbox|from beta", "alpha.*|alpha.end|marker"}));
        QTRY_COMPARE_WITH_TIMEOUT(log(*beta, "heard"),
                                  QStringList({"notes.items|notes.items|n1", odd + u'|' + odd + QStringLiteral("|odd one"),
                                               "notes.items|notes.items|n2"}),
                                  pageTimeoutMs);
        QCOMPARE(log(*beta, "emits").size(), 3);
    }

    // The assistant's page hears a channel only while its dial for the
    // channel's namespace is not "off": a free name passes the read gate
    // but not the dial. Another page hears the free name without a grant.
    void assistantPageFollowsItsDial()
    {
        grant("claude", "events", ScopeMode::read);
        grant("delta", "events", ScopeMode::read);
        auto claude = openTab(QStringLiteral("claude"));
        auto delta = openTab(QStringLiteral("delta"));
        QVERIFY(claude && claude->webView() && claude->webView()->hasView());
        QVERIFY(delta && delta->webView() && delta->webView()->hasView());
        inPage(*claude, QStringLiteral("sub('settings'); sub('claude.*'); 0"));
        inPage(*delta, QStringLiteral("sub('settings'); 0"));
        QCOMPARE(synced(*claude), QStringLiteral("true"));
        QCOMPARE(synced(*delta), QStringLiteral("true"));

        emitOn(QStringLiteral("settings"), QStringLiteral("s1"));
        emitOn(QStringLiteral("claude.x"), QStringLiteral("marker"));
        QTRY_COMPARE_WITH_TIMEOUT(log(*claude, "heard"), QStringList({"claude.*|claude.x|marker"}), pageTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(log(*delta, "heard"), QStringList({"settings|settings|s1"}), pageTimeoutMs);

        ScopeStore::shared().applyClaudeLevel(QStringLiteral("settings"), QStringLiteral("read"));
        emitOn(QStringLiteral("settings"), QStringLiteral("s2"));
        QTRY_COMPARE_WITH_TIMEOUT(log(*claude, "heard"),
                                  QStringList({"claude.*|claude.x|marker", "settings|settings|s2"}), pageTimeoutMs);
    }

    // A delivery from a worker thread is made on the main thread, in order.
    void deliveryFromAnotherThread()
    {
        grant("gamma", "events", ScopeMode::read);
        auto gamma = openTab(QStringLiteral("gamma"));
        QVERIFY(gamma && gamma->webView() && gamma->webView()->hasView());
        inPage(*gamma, QStringLiteral("sub('gamma.*'); 0"));
        QCOMPARE(synced(*gamma), QStringLiteral("true"));
        std::thread([] {
            for (int index = 0; index < 3; ++index)
                PluginBridge::deliverEvent(QStringLiteral("gamma.t"), QJsonObject{{"content", QString::number(index)}});
        }).join();
        QTRY_COMPARE_WITH_TIMEOUT(log(*gamma, "heard"),
                                  QStringList({"gamma.*|gamma.t|0", "gamma.*|gamma.t|1", "gamma.*|gamma.t|2"}),
                                  pageTimeoutMs);
    }
};

ZX_TEST_MAIN(TestEventDelivery)
#include "TestEventDelivery.moc"
