/*
 * Hosts the settings web page in a widget and connects it to the code that carries out its
 * requests. The first show builds the web view, injects the schema as a script and then loads the
 * page. Messages from the page go to SettingsActions, which calls back through hooks to run
 * scripts, open a file panel or record a hot key. The callbacks hold the widget through a
 * QPointer, so a late one does nothing once the widget is gone.
 */
#include "SettingsViewController.h"

#include "Kit/PageLook.h"
#include "Logging/Logger.h"
#include "Platform/FolderSchemeHandler.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "SettingsPages/AccessLevels.h"
#include "SettingsPages/SettingsActions.h"
#include "SettingsPages/SettingsMessage.h"
#include "SettingsPages/SettingsSchema.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QVBoxLayout>

namespace {

// Written in the form QFileInfo takes; putting "qrc" in front makes it the URL
// qrc:/Settings/settings.html.
const QString resourcePage = QStringLiteral(":/Settings/settings.html");
// Pages beside the executable are served from their folder under this host
// of the folder scheme; it is a reserved plug-in id, so no plug-in has it.
const QString folderHost = QStringLiteral("settings");

} // namespace

SettingsViewController::SettingsViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
    resize(800, 500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

SettingsViewController::~SettingsViewController() = default;

WebHost* SettingsViewController::webView() const
{
    return m_webView;
}

void SettingsViewController::showEvent(QShowEvent* event)
{
    // The order matters: loadSettings() uses m_webView unchecked. Later shows skip both steps and
    // keep the page as it was.
    if (!m_webView) {
        setupWebView();
        loadSettings();
    }
    QWidget::showEvent(event);
}

void SettingsViewController::hideEvent(QHideEvent* event)
{
    // Called on every hide, whether or not a recording is running.
    m_recorder.end();
    QWidget::hideEvent(event);
}

bool SettingsViewController::event(QEvent* event)
{
    // The window passes its deactivation on to its shown children.
    if (event->type() == QEvent::WindowDeactivate)
        m_recorder.end();
    return QWidget::event(event);
}

void SettingsViewController::setupWebView()
{
    // Made before m_actions, which is given a reference to it, and declared before it in the class
    // so that it is destroyed after it. The manifests come through a function, so a call sees the
    // plug-ins installed at that time.
    m_access = std::make_unique<AccessLevels>(ScopeStore::shared(),
                                              [] { return PluginManager::shared().installedManifests(); });
    QPointer<SettingsViewController> self(this);
    SettingsActions::Hooks hooks;
    hooks.evaluate = [self](const QString& script) {
        if (self)
            self->evaluate(script);
    };
    hooks.openFile = [self](const SettingsMessage& message) {
        if (self)
            self->handleOpenFile(message);
    };
    hooks.recordHotkey = [self](const SettingsMessage& message) {
        // The recorder's answer may come after this hook has returned, so the inner closure checks
        // the widget again.
        if (self)
            self->m_recorder.handleRecordHotkey(message.body, [self](const QString& script) {
                if (self)
                    self->evaluate(script);
            });
    };
    m_actions = std::make_unique<SettingsActions>(*m_access, std::move(hooks));

    auto* webHost = new WebHost(PluginHostViewController::profileName(), this);
    webHost->addMessageHandler(QStringLiteral("settings"), [self](const QJsonValue& body) {
        if (self && self->m_actions)
            self->m_actions->handle(body);
    });
    // Added before loadSettings() runs, at document start, so that the page's own scripts find the
    // variable already set. If serialising failed, the page still loads, but without it.
    const std::optional<QByteArray> schema = SettingsSchema::buildDynamicSettingsJSON(
        *m_access, PluginManager::shared().installedManifests(), PluginManager::pluginsDirectory());
    if (schema)
        webHost->addUserScript(QStringLiteral("window.DYNAMIC_SETTINGS = ") + QString::fromUtf8(*schema) + u';',
                               WebHost::ScriptTime::DocumentStart);
    layout()->addWidget(webHost);
    setFocusProxy(webHost);
    // Set last: until here evaluate() drops its scripts.
    m_webView = webHost;
}

// Tries the compiled-in page first, then the folder beside the executable, and otherwise shows a
// short message in the view.
void SettingsViewController::loadSettings()
{
    if (QFileInfo::exists(resourcePage)) {
        const QUrl url(QStringLiteral("qrc") + resourcePage);
        m_webView->setConfinedOrigin(url.adjusted(QUrl::RemovePath));
        m_webView->load(url);
        LOG(QStringLiteral("[Settings] Loaded settings.html"));
        return;
    }
    LOG(QStringLiteral("[Settings] settings.html not found in bundle"));
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/resources/Settings");
    if (QFileInfo(folder + QStringLiteral("/settings.html")).isFile()) {
        // The folder is registered under its host before the load that asks for it.
        FolderSchemeHandler::shared().serve(folderHost, folder);
        QUrl url;
        url.setScheme(WebHost::folderScheme());
        url.setHost(folderHost);
        // The origin is taken while the URL has just scheme and host; the path is added afterwards
        // for the load.
        m_webView->setConfinedOrigin(url);
        url.setPath(QStringLiteral("/settings.html"));
        m_webView->load(url);
        return;
    }
    m_webView->setHtml(QStringLiteral("<h2>Settings file not found</h2>"));
}

void SettingsViewController::handleOpenFile(const SettingsMessage& message)
{
    // The panel waits for a later turn so that the message handler returns
    // first; it is window-modal and answered by signal, with no nested loop.
    QPointer<SettingsViewController> self(this);
    // The message is a reference that may be gone by the later turn, so the closure copies the
    // three values it needs.
    QMetaObject::invokeMethod(
        this,
        [self, key = message.key, storageKey = message.storageKey, folder = message.folder] {
            if (!self)
                return;
            auto* dialog = new QFileDialog(self->window());
            dialog->setOption(QFileDialog::DontUseNativeDialog);
            dialog->setWindowModality(Qt::WindowModal);
            // The dialog is a child of the window, so without this a closed one would linger until
            // the window is destroyed.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
            dialog->setOption(QFileDialog::ShowDirsOnly, folder);
            // A cancelled panel does not emit this signal, so the page then hears nothing. Both
            // file modes pick a single entry, hence first().
            QObject::connect(dialog, &QFileDialog::filesSelected, self, [self, key, storageKey](const QStringList& files) {
                if (self && !files.isEmpty() && self->m_actions)
                    self->m_actions->fileChosen(key, storageKey, files.first());
            });
            dialog->open();
        },
        Qt::QueuedConnection);
}

// Scripts are dropped silently while there is no web view.
void SettingsViewController::evaluate(const QString& script)
{
    if (m_webView)
        m_webView->evaluateScript(script);
}
