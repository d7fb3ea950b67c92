// The recording panel's settings menu: what is recorded, from which input,
// how the transcript is laid out and where it goes. Its texts are Russian.

#include "AudioInputDevices.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "RecordingIndicator.h"

#include <QMenu>
#include <algorithm>

namespace {

const QString modeKey = QStringLiteral("RecordingMode");
const QString formatKey = QStringLiteral("TranscriptFormat");
const QString deviceKey = QStringLiteral("VoiceInputDeviceUID");
const QString deliveryKey = QStringLiteral("VoiceTranscriptDelivery");
// Posted after a mode or device pick; format and delivery picks are stored without it.
const QString captureSettingsChanged = QStringLiteral("RecordingCaptureSettingsChanged");

// `value` is what goes into the settings, `title` what the user reads. Both are decoded as UTF-8
// when the menu is built.
struct Option {
    const char* value;
    const char* title;
};

// isMicAndSystemMode() compares the stored value with rawValue(RecordingMode::micAndSystem), so
// the second value here has to stay equal to it.
const Option modeOptions[] = {
    {"mic", "Только микрофон"},
    {"mic_system", "Микрофон и звук системы"},
};
const Option formatOptions[] = {
    {"plain", "Просто текст"},
    {"speakers", "Двухдорожечно: Я и Собеседник"},
};
// These values are also spelled out in transcriptDelivery() and deliveryValue(); a change has to
// be made in all three places.
const Option deliveryOptions[] = {
    {"paste", "Вставить туда, где я нахожусь"},
    {"copy", "Скопировать в буфер"},
    {"none", "Ничего не делать"},
};

void addHeader(QMenu* menu, const QString& title)
{
    QAction* header = menu->addAction(title);
    header->setEnabled(false);
}

using Handler = void (RecordingIndicator::*)(QAction*);

// The tick is set once from the settings. Items are not tied into an exclusive group; the next
// menu is built anew and shows the stored choice again.
void addOption(QMenu* menu, RecordingIndicator* target, Handler handler, const QString& title, const QString& value,
               bool ticked)
{
    QAction* item = menu->addAction(title);
    item->setData(value);
    item->setCheckable(true);
    item->setChecked(ticked);
    // The target is the connection's context, and the captured item is the signal's own sender, so
    // it exists whenever the handler is called.
    QObject::connect(item, &QAction::triggered, target, [target, handler, item] { (target->*handler)(item); });
}

// The array length is deduced from the option table, so adding a row there is enough. A current
// value that matches no row leaves the section without a tick.
template <size_t N>
void addSection(QMenu* menu, RecordingIndicator* target, Handler handler, const QString& title,
                const Option (&options)[N], const QString& current)
{
    addHeader(menu, title);
    for (const Option& option : options) {
        const QString value = QString::fromUtf8(option.value);
        addOption(menu, target, handler, QString::fromUtf8(option.title), value, value == current);
    }
}

// The string an item carries; none when it carries nothing else.
std::optional<QString> carriedValue(QAction* item)
{
    // The type is checked because toString() would also convert other types, such as numbers. An
    // item without data, such as a header, gives none.
    if (!item || item->data().typeId() != QMetaType::QString)
        return std::nullopt;
    return item->data().toString();
}

// The reverse of transcriptDelivery(); paste leaves the switch and shares the final return.
QString deliveryValue(RecordingIndicator::TranscriptDelivery delivery)
{
    switch (delivery) {
    case RecordingIndicator::TranscriptDelivery::copy:
        return QStringLiteral("copy");
    case RecordingIndicator::TranscriptDelivery::none:
        return QStringLiteral("none");
    case RecordingIndicator::TranscriptDelivery::paste:
        break;
    }
    return QStringLiteral("paste");
}

} // namespace

RecordingIndicator::TranscriptDelivery RecordingIndicator::transcriptDelivery()
{
    // An unset or unknown value falls through to paste.
    const QString stored = UserDefaults::shared().string(deliveryKey).value_or(QString());
    if (stored == QLatin1String("copy"))
        return TranscriptDelivery::copy;
    if (stored == QLatin1String("none"))
        return TranscriptDelivery::none;
    return TranscriptDelivery::paste;
}

QMenu* RecordingIndicator::makeMenu()
{
    UserDefaults& defaults = UserDefaults::shared();
    auto* menu = new QMenu;
    // Once shown, the menu deletes itself on closing. A caller that never shows it has to delete
    // it.
    menu->setAttribute(Qt::WA_DeleteOnClose);

    addSection(menu, this, &RecordingIndicator::pickMode, QStringLiteral("Что записывать"), modeOptions,
               defaults.string(modeKey).value_or(QStringLiteral("mic")));
    menu->addSeparator();
    addHeader(menu, QStringLiteral("Вход (системный вход этого компьютера)"));
    // Without a default input no device is ticked. Devices are compared by uid, so two with the
    // same name stay distinct.
    const std::optional<AudioInputDevices::Device> current = AudioInputDevices::defaultInputDevice();
    for (const AudioInputDevices::Device& device : AudioInputDevices::inputDevices())
        addOption(menu, this, &RecordingIndicator::pickDevice, device.name, device.uid,
                  current && current->uid == device.uid);
    menu->addSeparator();
    addSection(menu, this, &RecordingIndicator::pickFormat, QStringLiteral("Как оформить результат"), formatOptions,
               defaults.string(formatKey).value_or(QStringLiteral("speakers")));
    menu->addSeparator();
    // The setting passes through the enum and back, so an unset or unknown value still ticks the
    // paste row. The mode and format sections compare the raw string and fall back only when it is
    // unset.
    addSection(menu, this, &RecordingIndicator::pickDelivery, QStringLiteral("Когда запись остановлена"),
               deliveryOptions, deliveryValue(transcriptDelivery()));
    return menu;
}

void RecordingIndicator::showMenu(QWidget* chevron)
{
    if (!chevron)
        return;
    // popup() returns at once; the choice arrives later through the item's triggered signal.
    QMenu* menu = makeMenu();
    // Its left edge, six points below it.
    menu->popup(chevron->mapToGlobal(QPoint(0, chevron->height() + 6)));
}

void RecordingIndicator::pickMode(QAction* item)
{
    const std::optional<QString> value = carriedValue(item);
    // Picking the current mode again neither rebuilds nor announces. An unset mode differs from
    // "mic", so the first explicit pick of the microphone is still stored and announced.
    if (!value || UserDefaults::shared().string(modeKey) == *value)
        return;
    // Stored before the rebuild, because rebuildKeepingElapsedTime() reads the mode back from the
    // settings to choose the panel's width and bars.
    UserDefaults::shared().set(modeKey, *value);
    rebuildKeepingElapsedTime();
    NotificationCenter::shared().post(captureSettingsChanged);
}

void RecordingIndicator::pickDevice(QAction* item)
{
    const std::optional<QString> value = carriedValue(item);
    if (!value)
        return;
    // The list may have changed since the menu was built.
    const QList<AudioInputDevices::Device> devices = AudioInputDevices::inputDevices();
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const AudioInputDevices::Device& candidate) { return candidate.uid == *value; });
    // A device that has disappeared since the menu was built is neither stored nor announced.
    if (device == devices.end())
        return;
    UserDefaults::shared().set(deviceKey, *value);
    // A refusal is logged there; the choice is announced all the same.
    AudioInputDevices::setInput(*device);
    NotificationCenter::shared().post(captureSettingsChanged);
}

// Only stores the choice; the panel looks the same for either format, so nothing is rebuilt.
void RecordingIndicator::pickFormat(QAction* item)
{
    if (const std::optional<QString> value = carriedValue(item))
        UserDefaults::shared().set(formatKey, *value);
}

// transcriptDelivery() reads the setting at each call, so a pick made during a recording counts
// for every later call.
void RecordingIndicator::pickDelivery(QAction* item)
{
    if (const std::optional<QString> value = carriedValue(item))
        UserDefaults::shared().set(deliveryKey, *value);
}
