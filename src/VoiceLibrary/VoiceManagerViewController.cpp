/*
 * Connects the voice page's widgets to the objects that hold its state and do its work.
 * Construction wires everything up, applies the fonts, loads the recordings and then starts
 * observing the store. In the settings panel, a control passes its value to transcriptionSettings,
 * and showTranscriptionSettings() then writes the resulting state back into the widgets with their
 * signals blocked, so the settings object stays the one source of what is shown. The status bar's
 * height follows the same state, animated when the panel is toggled and set at once for other
 * changes.
 */
#include "VoiceLibrary/VoiceManagerViewController.h"

#include "Database/DatabaseManager.h"
#include "Kit/ClipboardViewFonts.h"
#include "Kit/FullAreaButton.h"
#include "Kit/IconProvider.h"
#include "Kit/PageLook.h"
#include "Kit/SystemColors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include "VoiceLibrary/VoiceTableView.h"
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <QVariantAnimation>

namespace {

// Each key serves twice: to read the font size and to recognise the setting in a change
// notification.
const QString listFontSizeKey = QStringLiteral("listFontSize");
const QString previewFontSizeKey = QStringLiteral("previewFontSize");

// The secondary case leaves the switch and shares the final return, which also covers a value
// outside the enumeration.
QColor statusColour(TranscriptionSettings::StatusColour colour)
{
    switch (colour) {
    case TranscriptionSettings::StatusColour::green: return SystemColors::systemGreen();
    case TranscriptionSettings::StatusColour::red: return SystemColors::systemRed();
    case TranscriptionSettings::StatusColour::secondary: break;
    }
    return SystemColors::secondaryLabel();
}

void styleTab(QWidget* tab, FullAreaButton* button, bool active)
{
    PageLook::fill(tab, active ? QColor(Qt::white) : QColor(Qt::transparent));
    button->setFont(ClipboardViewFonts::system(11, active ? QFont::Medium : QFont::Normal));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, active ? SystemColors::label() : SystemColors::secondaryLabel());
    button->setPalette(palette);
}

} // namespace

VoiceManagerViewController::VoiceManagerViewController(QWidget* parent)
    : QWidget(parent), store(DatabaseManager::shared().dbPool())
{
    // The order matters: the font calls below dereference the table and preview widgets, and the
    // hooks are wired before loading so that the first load can already reach the page.
    setupUI();
    wireStore();
    wireListFilter();
    wireRecordingControl();
    wireTranscription();
    wirePlayback();
    connectControls();
    installKeyMonitor();
    applyListFont();
    applyPreviewFont();
    loadVoiceRecordings();
    updateRecordButton();
    store.startObservation();
    m_settingsObserver = NotificationCenter::shared().addObserver(
        QStringLiteral("SettingsChanged"), [this](const QVariantMap& userInfo) { handleSettingsChanged(userInfo); });
    // "VoiceHotkeyStartRecord" and "RecordingCaptureSettingsChanged".
    recordingControl.observeNotifications();
}

// The monitor and the observer are registered with shared objects, and the observer's callback
// captures this controller. Leaving it registered would let a later notification call into a
// destroyed object.
VoiceManagerViewController::~VoiceManagerViewController()
{
    KeyMonitorRegistry::shared().removeMonitor(m_keyMonitor);
    NotificationCenter::shared().removeObserver(m_settingsObserver);
}

void VoiceManagerViewController::handleSettingsChanged(const QVariantMap& userInfo)
{
    // A notification without a "key" entry gives an empty string, which matches neither setting
    // and changes nothing.
    const QString key = userInfo.value(QStringLiteral("key")).toString();
    if (key == listFontSizeKey)
        applyListFont();
    else if (key == previewFontSizeKey)
        applyPreviewFont();
}

void VoiceManagerViewController::applyListFont()
{
    tableView->setFont(ClipboardViewFonts::system(ClipboardViewFonts::sizeSetting(listFontSizeKey)));
    // Every row is laid out and drawn again; each reads its font size itself.
    tableView->doItemsLayout();
    tableView->viewport()->update();
}

void VoiceManagerViewController::applyPreviewFont()
{
    previewTextView->setFont(ClipboardViewFonts::system(ClipboardViewFonts::sizeSetting(previewFontSizeKey)));
}

void VoiceManagerViewController::styleListTabs(bool showingFavorites)
{
    // Both tabs are restyled from one flag, so exactly one of them looks active.
    styleTab(recentTab, recentButton, !showingFavorites);
    styleTab(favoritesTab, favoritesButton, showingFavorites);
}

void VoiceManagerViewController::styleToolbarTabs(DecodingTask activeToolbarTask)
{
    styleTab(transcribeTab, transcribeButton, activeToolbarTask == DecodingTask::transcribe);
    styleTab(translateTab, translateButton, activeToolbarTask == DecodingTask::translate);
}

void VoiceManagerViewController::connectSettingsPanel()
{
    TranscriptionSettings& settings = transcriptionSettings;
    settings.displayChanged = [this] { showTranscriptionSettings(); };
    // Each control calls its action, then shows what the settings now hold.
    const auto then = [this](auto action) {
        // The action is copied into the returned lambda because that lambda outlives this method.
        // The refresh after it also corrects a control whose value the settings did not accept as
        // given.
        return [this, action](auto&&... arguments) {
            action(arguments...);
            showTranscriptionSettings();
        };
    };
    connect(gearButton, &QToolButton::clicked, this, [this] { toggleSettings(); });
    connect(languagePopup, &QComboBox::activated, this,
            then([this](int) { transcriptionSettings.languageChanged(languagePopup->currentText()); }));
    connect(modelPopup, &QComboBox::activated, this,
            then([this](int) { transcriptionSettings.modelChanged(modelPopup->currentText()); }));
    connect(taskSegment, &QTabBar::currentChanged, this,
            then([this](int segment) { transcriptionSettings.taskChanged(segment); }));
    connect(engineSegment, &QTabBar::currentChanged, this,
            then([this](int segment) { transcriptionSettings.engineChanged(segment); }));
    // Sliders hold whole numbers, so the position is divided by settingsSliderScale in floating
    // point. With a scale of 100, for instance, position 35 would give 0.35.
    connect(temperatureSlider, &QSlider::valueChanged, this, then([this](int value) {
                transcriptionSettings.temperatureChanged(double(value) / settingsSliderScale);
            }));
    connect(silenceSlider, &QSlider::valueChanged, this, then([this](int value) {
                transcriptionSettings.silenceChanged(double(value) / settingsSliderScale);
            }));
    connect(wordTimestampsCheckbox, &QCheckBox::toggled, this,
            then([this](bool on) { transcriptionSettings.wordTimestampsChanged(on); }));
    // The field is emptied when the call returns true; otherwise the typed text stays for another
    // try.
    connect(apiKeyField, &QLineEdit::returnPressed, this, then([this] {
                if (transcriptionSettings.apiKeyCommitted(apiKeyField->text()))
                    apiKeyField->clear();
            }));
    connect(apiKeyTestButton, &QPushButton::clicked, this, then([this](bool) {
                if (transcriptionSettings.testGroqConnection(apiKeyField->text()))
                    apiKeyField->clear();
            }));
    connect(downloadCancelButton, &QPushButton::clicked, this, [this] { transcriptionSettings.cancelDownload(); });
}

void VoiceManagerViewController::toggleSettings()
{
    // The state flips first, so statusBarHeight() already gives the new target. The animation must
    // start before showTranscriptionSettings(), which would otherwise find no animation heading
    // there and set an opening bar to its full height at once.
    transcriptionSettings.toggleSettings();
    setStatusBarHeight(transcriptionSettings.statusBarHeight(), true);
    showTranscriptionSettings();
}

void VoiceManagerViewController::showTranscriptionSettings()
{
    const TranscriptionSettings& settings = transcriptionSettings;
    {
        // Setting a slider, tab or checkbox from code emits the same signals as the user's hand.
        // Unblocked, they would run the actions again, write rounded slider values back into the
        // settings and re-enter this method. The blockers end with this scope.
        const QSignalBlocker blockLanguage(languagePopup), blockModel(modelPopup), blockTask(taskSegment),
            blockEngine(engineSegment), blockTemperature(temperatureSlider), blockSilence(silenceSlider),
            blockWords(wordTimestampsCheckbox);
        // An index outside the popup's entries leaves the current choice as it is.
        if (settings.languagePopupIndex >= 0 && settings.languagePopupIndex < languagePopup->count())
            languagePopup->setCurrentIndex(settings.languagePopupIndex);
        modelPopup->setCurrentIndex(settings.modelPopupIndex);
        taskSegment->setCurrentIndex(settings.taskSegment());
        engineSegment->setCurrentIndex(settings.engineSegment());
        // Rounding is needed because the product can fall just below the whole number: with a
        // scale of 100, 0.29 gives 28.999..., which plain truncation would turn into 28.
        temperatureSlider->setValue(qRound(settings.temperature * settingsSliderScale));
        silenceSlider->setValue(qRound(settings.noSpeechThreshold * settingsSliderScale));
        wordTimestampsCheckbox->setChecked(settings.wordTimestamps);
    }
    temperatureValueLabel->setText(settings.temperatureText());
    silenceValueLabel->setText(settings.silenceText());
    for (QWidget* keyRowView : {static_cast<QWidget*>(apiKeyLabel), static_cast<QWidget*>(apiKeyField),
                                static_cast<QWidget*>(apiKeyTestButton), static_cast<QWidget*>(apiKeyStatusLabel)})
        keyRowView->setVisible(settings.isAPIKeyRowVisible());
    apiKeyField->setPlaceholderText(settings.apiKeyPlaceholder);
    apiKeyStatusLabel->setText(settings.apiKeyStatus);
    QPalette palette = apiKeyStatusLabel->palette();
    palette.setColor(QPalette::WindowText, statusColour(settings.apiKeyStatusColour));
    apiKeyStatusLabel->setPalette(palette);

    settingsPanel->setVisible(settings.settingsExpanded);
    if (gearButton->icon().name() != settings.gearSymbol()) {
        const QColor tint = settings.settingsExpanded ? SystemColors::controlAccent() : SystemColors::tertiaryLabel();
        gearButton->setIcon(IconProvider::icon(settings.gearSymbol(), tint, 11, QFont::Medium));
    }
    // An open panel follows the engine's key row at once; opening and
    // closing animate (toggleSettings).
    const bool animatingThere = m_statusBarAnimation && m_statusBarAnimation->state() == QAbstractAnimation::Running
                                && m_statusBarAnimation->endValue().toInt() == settings.statusBarHeight();
    // Setting the height directly stops a running animation, so this is skipped when one is
    // already heading for the same height. If the key row appears during opening, the target
    // differs and the bar goes straight to the new height. A collapsed panel is left to
    // toggleSettings().
    if (settings.settingsExpanded && !animatingThere)
        setStatusBarHeight(settings.statusBarHeight(), false);
}

void VoiceManagerViewController::setStatusBarHeight(int height, bool animated)
{
    // A running animation is stopped first, or its next step would overwrite the height set here.
    if (m_statusBarAnimation)
        m_statusBarAnimation->stop();
    if (!animated || settingsAnimationMs <= 0) {
        statusBarView->setFixedHeight(height);
        return;
    }
    // One animation object is created on first need and reused, so its signal is connected once. A
    // toggle during a run starts from the height reached: stopped at 60 on the way to 100, a close
    // to 20 runs from 60 to 20.
    if (!m_statusBarAnimation) {
        m_statusBarAnimation = new QVariantAnimation(this);
        connect(m_statusBarAnimation, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { statusBarView->setFixedHeight(value.toInt()); });
    }
    m_statusBarAnimation->setDuration(settingsAnimationMs);
    // The bar's height is fixed: its minimum is its height.
    m_statusBarAnimation->setStartValue(statusBarView->minimumHeight());
    m_statusBarAnimation->setEndValue(height);
    m_statusBarAnimation->start();
}

bool VoiceManagerViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Handles events for the preview and the progress box, provided this object is installed as
    // their event filter. The progress area is placed again when the preview moves or resizes, or
    // when the box appears or needs a new layout. The box's own moves and resizes are not among
    // the triggers, so placing it does not set off another round that way.
    const bool previewMoved = watched == previewTextView && (event->type() == QEvent::Resize || event->type() == QEvent::Move);
    const bool boxChanged = watched == downloadProgressContainer
                            && (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest);
    if (previewMoved || boxChanged)
        placeProgressArea();
    // The event is passed on rather than consumed, so the watched widget still handles it.
    return QWidget::eventFilter(watched, event);
}
