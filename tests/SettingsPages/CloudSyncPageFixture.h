#pragma once

// The account page in a real, shown web view, with the owner check
// answered by script, and the ways a test reads and drives the page as a
// person would: typing into a focused field, pressing a control, reading
// what is shown.

#include "Keys/PresenceEvaluator.h"
#include "Keys/PresenceGate.h"
#include "PageEvaluation.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHost.h"
#include "SettingsPages/CloudSyncViewController.h"

#include <QStringList>
#include <QTest>
#include <QWebEngineView>
#include <memory>

// Answers the owner check at once, as scripted, and records the reasons
// asked with.
class ScriptedPresence : public PresenceEvaluator {
public:
    bool confirms = true;
    QStringList reasons;

    bool canEvaluate() override { return true; }
    void evaluate(const QString& reason, int, Reply reply) override
    {
        reasons << reason;
        reply(confirms, std::nullopt);
    }
};

class CloudSyncPageFixture {
public:
    static constexpr int waitMs = 30'000;

    std::shared_ptr<ScriptedPresence> presence = std::make_shared<ScriptedPresence>();
    std::unique_ptr<CloudSyncViewController> page;

    // Installs the scripted owner check and shows a new page, active, until
    // its web view exists.
    void open(QSize size)
    {
        PresenceGate::setEvaluatorFactory([presence = presence] { return presence; });
        page = std::make_unique<CloudSyncViewController>();
        page->resize(size);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get(), ZX_TRY_TIMEOUT_MS));
        page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.get(), ZX_TRY_TIMEOUT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(host().hasView(), waitMs);
    }
    void close()
    {
        page.reset();
        PresenceGate::setEvaluatorFactory({});
    }

    WebHost& host() { return *page->webView(); }
    QVariant js(const QString& script) { return evaluateInPage(host(), script); }
    // A property of the element with that id.
    QVariant property(const QString& id, const QString& name)
    {
        return js(QStringLiteral("document.getElementById(%1).%2").arg(ScriptText::string(id), name));
    }
    QString text(const QString& id) { return property(id, QStringLiteral("textContent")).toString(); }
    QString value(const QString& id) { return property(id, QStringLiteral("value")).toString(); }
    bool hidden(const QString& id) { return property(id, QStringLiteral("hidden")).toBool(); }

    // Gives the field the focus and types into it, over what it held.
    void type(const QString& id, const QString& typed)
    {
        QCOMPARE(js(QStringLiteral("var e = document.getElementById(%1); e.value = ''; e.focus();"
                                   "document.activeElement.id")
                        .arg(ScriptText::string(id)))
                     .toString(),
                 id);
        QTest::keyClicks(host().view()->focusProxy(), typed);
        QTRY_COMPARE_WITH_TIMEOUT(value(id), typed, waitMs);
    }
    // Gives the control the focus and presses a key on it (Return submits a
    // field's form or presses a button; Space toggles a switch).
    void press(const QString& id, Qt::Key key = Qt::Key_Return)
    {
        QCOMPARE(js(QStringLiteral("document.getElementById(%1).focus(); document.activeElement.id")
                        .arg(ScriptText::string(id)))
                     .toString(),
                 id);
        QTest::keyClick(host().view()->focusProxy(), key);
    }
};
