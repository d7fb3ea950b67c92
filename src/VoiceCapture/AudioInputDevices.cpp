/*
 * Lists the sound server's sources as devices, finds the default one and changes it. Each query
 * asks the server again, and a failed query gives an empty result instead of an error.
 */
#include "AudioInputDevices.h"

#include "Logging/Logger.h"
#include "Platform/PulseAudio.h"

namespace {

AudioInputDevices::Device deviceOf(const PulseAudio::Source& source)
{
    // Filled by position: the server's description becomes name, and the server's name becomes
    // uid.
    return {source.index, source.description, source.name};
}

bool isInput(const PulseAudio::Source& source) { return !source.isMonitor && source.channels > 0; }

} // namespace

QList<AudioInputDevices::Device> AudioInputDevices::inputDevices()
{
    QList<Device> devices;
    const auto sources = PulseAudio::shared().sources();
    if (!sources)
        return devices;
    for (const PulseAudio::Source& source : *sources)
        if (isInput(source))
            devices.append(deviceOf(source));
    return devices;
}

std::optional<AudioInputDevices::Device> AudioInputDevices::defaultInputDevice()
{
    PulseAudio& pulse = PulseAudio::shared();
    const QString name = pulse.defaultSourceName();
    if (name.isEmpty())
        return std::nullopt;
    const auto sources = pulse.sources();
    if (!sources)
        return std::nullopt;
    // Matches by name, without isInput(). A default that is a monitor ends the search with no
    // device, and so does a name missing from the list.
    for (const PulseAudio::Source& source : *sources)
        if (source.name == name)
            return source.isMonitor ? std::nullopt : std::optional<Device>(deviceOf(source));
    return std::nullopt;
}

bool AudioInputDevices::setInput(const Device& device)
{
    // The server is given the uid, not the index or the description; status 0 means success.
    const int status = PulseAudio::shared().setDefaultSource(device.uid);
    if (status == 0)
        return true;
    LOG(QStringLiteral("AudioInputDevices: could not select ") + device.name + QStringLiteral(" (status ") +
        QString::number(status) + QStringLiteral(")"));
    return false;
}
