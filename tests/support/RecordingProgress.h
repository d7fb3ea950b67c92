#pragma once

// How far a WAV recording in progress has got, for a test that plays sound
// into the microphone and must not stop the recording before the sound is
// in the file. The recorder writes the microphone in real time from its
// start on; a busy machine writes it late, not short.
//
//     QElapsedTimer sinceStart;
//     sinceStart.start();                    // before the recording starts
//     ... start recording, play the sentence ...
//     QVERIFY(RecordingProgress::covers(path, sinceStart, 300));

#include "Platform/WavRecorder.h"
#include "TestWaits.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <QTest>

namespace RecordingProgress {

// What the recorder writes per second: 16-bit mono samples.
inline constexpr qint64 bytesPerSecond = qint64(WavRecorder::sampleRate) * 2;

// Waits until the file at `path` holds its header and as much sound as the
// time `since` has run until now, plus `extraMs`. The recording began after
// `since` started, so whatever was played into the microphone by now is
// then in the file (what the file's buffer still holds only makes the wait
// longer). False when that does not happen within `timeoutMs`.
inline bool covers(const QString& path, const QElapsedTimer& since, int extraMs = 0,
                   int timeoutMs = ZX_TRY_TIMEOUT_MS)
{
    const qint64 wanted = 44 + (since.elapsed() + extraMs) * bytesPerSecond / 1000;
    return QTest::qWaitFor([&] { return QFileInfo(path).size() >= wanted; }, timeoutMs);
}

} // namespace RecordingProgress
