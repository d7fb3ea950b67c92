#pragma once

#include <QString>
#include <functional>
#include <optional>

// Grants the other platform asks the user for. X11 needs no grant for
// synthetic input, so accessibility trust is whether it can be posted; there
// is no microphone grant either, so the microphone counts as authorised when
// PulseAudio offers an input source to record from.
class Permissions {
public:
    static bool isAccessibilityTrusted();
    // The trust check that may show a prompt on the other platform. X11 has
    // no prompt: it answers the trust as it stands.
    static bool requestAccessibilityTrust();

    enum class MicrophoneStatus { notDetermined, restricted, denied, authorized };

    // The answer of the latest PulseAudio query, and a fresh query started
    // off the main thread when none runs, so polling never waits on the
    // sound server. `notDetermined` until a first query has answered.
    static MicrophoneStatus microphoneAuthorizationStatus();
    // Queries PulseAudio off the main thread; the completion runs on the
    // main thread with whether an input source exists.
    static void requestMicrophoneAccess(std::function<void(bool granted)> completion);

    // Why the microphone is not there, in words for the log and callers
    // ("No sound server answered, ..." or "No microphone: ..."), as the
    // latest query found; empty while one is there or nothing answered yet.
    // X11 has no microphone permission: a missing device or server is the
    // only cause.
    static QString microphoneMissingReason();

    enum class MicrophoneFinding { inputSource, noInputSource, noSoundServer };
    // Blocking: what the PulseAudio server says of its sources. No server, or
    // no answer within the time-out: `noSoundServer`; only sinks' monitors:
    // `noInputSource`.
    static MicrophoneFinding findMicrophone(int timeoutMs = pulseQueryTimeoutMs);
    static bool hasPulseAudioInputSource(int timeoutMs = pulseQueryTimeoutMs);
    static constexpr int pulseQueryTimeoutMs = 2000;

    // Whether the process may read the screen's pixels. X11 lets every
    // client read the root window, so it is granted; never prompts.
    static bool preflightScreenCaptureAccess();

    // The other platform's System Settings pages have no counterpart here:
    // the address is logged and nothing opens.
    static void openSystemSettings(const QString& address);

    // Tests: a fixed microphone answer in place of PulseAudio; nullopt puts
    // the real query back.
    static void setMicrophoneAnswer(std::optional<bool> granted);
    // Tests: a fixed screen-recording answer; nullopt puts "granted" back.
    static void setScreenCaptureAnswer(std::optional<bool> granted);
};
