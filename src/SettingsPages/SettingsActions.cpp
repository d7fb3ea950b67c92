#include "SettingsActions.h"

#include "Kit/HotKeyNames.h"
#include "Logging/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "SettingsPages/HotkeyRecorder.h"
#include "SettingsPages/PageReplyScript.h"
#include "SettingsPages/SettingsMessage.h"

#include <QJsonArray>

namespace {

void announce(const QVariantMap& userInfo)
{
    NotificationCenter::shared().post(SettingsActions::settingsChanged, userInfo);
}

} // namespace

SettingsActions::SettingsActions(AccessLevels& access, Hooks hooks) : m_access(access), m_hooks(std::move(hooks))
{
}

void SettingsActions::handle(const QJsonValue& body)
{
    const std::optional<SettingsMessage> message = SettingsMessage::parse(body);
    if (!message)
        return;
    switch (message->action) {
    case SettingsMessage::Action::get:
        handleGet(*message);
        break;
    case SettingsMessage::Action::set:
        handleSet(*message);
        break;
    case SettingsMessage::Action::recordHotkey:
        if (m_hooks.recordHotkey)
            m_hooks.recordHotkey(*message);
        break;
    case SettingsMessage::Action::pluginAction:
        handlePluginAction(*message);
        break;
    case SettingsMessage::Action::openFile:
        if (m_hooks.openFile)
            m_hooks.openFile(*message);
        break;
    }
}

void SettingsActions::handleGet(const SettingsMessage& message)
{
    QJsonValue value;
    if (const std::optional<AccessLevels::ScopeKey> scopeKey = AccessLevels::parseScopeKey(message.key)) {
        value = m_access.level(scopeKey->subject, scopeKey->namespaceName);
    } else {
        const std::optional<QVariant> stored = UserDefaults::shared().object(message.key);
        if (stored)
            value = SettingsMessage::pageValue(stored);
        else if (message.defaultValue)
            value = SettingsMessage::pageValue(*message.defaultValue);
        else
            value = QJsonValue::Null;
        if (message.type == QStringLiteral("hotkey") && message.modifiersKey) {
            const qint64 keyCode = UserDefaults::shared().integer(message.key, 0);
            const qint64 modifiers = UserDefaults::shared().integer(*message.modifiersKey, 0);
            // A key code the table cannot hold shows as stored nothing.
            if ((keyCode != 0 || modifiers != 0) && keyCode >= 0 && keyCode <= 0xFFFF) {
                const DefaultHotKeys::HotKey shown = HotkeyRecorder::registeredFor(message.key, keyCode, quint64(modifiers));
                value = hotkeyDisplayString(quint16(shown.keyCode), shown.modifiers);
            }
        }
    }
    reply(QStringLiteral("settingValueReceived"), message.key, value);
}

void SettingsActions::handleSet(const SettingsMessage& message)
{
    const bool storable = message.value && !SettingsMessage::pageValue(*message.value).isNull();
    const bool refused = storable && !SettingsMessage::writeTyped(message.key, *message.value);
    // Access levels live in the grants, and turning one down must not wait
    // for room in the settings file.
    if (const std::optional<AccessLevels::ScopeKey> scopeKey = AccessLevels::parseScopeKey(message.key);
        scopeKey && message.value) {
        const QString before = m_access.level(scopeKey->subject, scopeKey->namespaceName);
        if (const std::optional<bool> stored = m_access.applyAccessLevel(message.key, *message.value)) {
            // The row shows the level now in force, should it differ from
            // the one chosen; then the page hears whether the change holds.
            const QString inForce = m_access.level(scopeKey->subject, scopeKey->namespaceName);
            reply(QStringLiteral("settingValueReceived"), message.key, inForce);
            reply(QStringLiteral("settingSaved"), message.key, *stored);
            if (*stored || inForce != before)
                announce({{QStringLiteral("key"), message.key}});
            return;
        }
    }
    // A value the settings file did not keep is not set: the page is put
    // back to what is kept, and no one hears of a change.
    if (refused) {
        LOG(QStringLiteral("[Settings] Not stored: ") + message.key);
        notSaved(message);
        return;
    }
    if (message.key.startsWith(ScopeStore::claudeAccessPrefix) && message.value) {
        const std::optional<bool> stored = m_access.applyClaudeAccess(message.key, *message.value);
        if (stored && !*stored) {
            // The row reads the settings file: it goes back to the level
            // the grants still give, which the page shows again.
            const QString target = message.key.mid(ScopeStore::claudeAccessPrefix.size());
            UserDefaults::shared().set(message.key, m_access.claudeLevel(target));
            LOG(QStringLiteral("[Settings] Not stored: ") + message.key);
            notSaved(message);
            return;
        }
    }
    LOG(QStringLiteral("[Settings] Set ") + message.key + QStringLiteral(" = ") + SettingsMessage::describe(message.value));
    reply(QStringLiteral("settingSaved"), message.key, true);
    announce({{QStringLiteral("key"), message.key}});
}

void SettingsActions::notSaved(const SettingsMessage& message)
{
    handleGet(message);
    reply(QStringLiteral("settingSaved"), message.key, false);
}

void SettingsActions::handlePluginAction(const SettingsMessage& message)
{
    LOG(QStringLiteral("[Settings] Plugin action: ") + message.pluginId + u'.' + message.actionKey);
    announce({{QStringLiteral("key"), QStringLiteral("pluginAction")},
              {QStringLiteral("pluginId"), message.pluginId},
              {QStringLiteral("actionKey"), message.actionKey}});
}

void SettingsActions::fileChosen(const QString& key, const QString& storageKey, const QString& path)
{
    // A path the settings file did not keep is answered as a cancelled
    // panel is: the page keeps showing what is stored.
    if (!UserDefaults::shared().set(storageKey, path)) {
        LOG(QStringLiteral("[Settings] Not stored: ") + storageKey);
        return;
    }
    reply(QStringLiteral("fileSelected"), key, path);
}

void SettingsActions::reply(const QString& function, const QJsonValue& key, const QJsonValue& value)
{
    if (m_hooks.evaluate)
        m_hooks.evaluate(PageReplyScript::call(function, {key, value}));
}
