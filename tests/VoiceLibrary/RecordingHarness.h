#pragma once

// Recording control with a list of its own standing in for the store's, its
// hooks recording what the tab is asked to do, free disk space of the test's
// choosing, and a fake clock that the real capture service reads too (so a
// capture lasts exactly as long as the test says).

#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "VoiceLibrary/RecordingControl.h"

#include <QDir>
#include <QList>
#include <QTest>
#include <atomic>

struct FakeNow {
    FakeNow()
    {
        Clock::setNowProvider([this] { return QDateTime::fromMSecsSinceEpoch(ms.load(), Qt::UTC); });
    }
    ~FakeNow() { Clock::reset(); }
    void advance(double seconds) { ms += qint64(seconds * 1000.0 + 0.5); }

    // Read by the capture queue's thread too.
    std::atomic<qint64> ms{QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC).toMSecsSinceEpoch()};
};

struct RecordingHarness {
    struct Transcription {
        VoiceRecordingPtr recording;
        std::optional<DecodingTask> task;
        RecordedSegmentList segments;
    };

    VoiceRecordingList recordings;
    VoiceRecordingList filtered;
    bool favouritesOnly = false;
    bool handlingLocalRecording = false;
    // The guard as each save saw it, and the transcripts saved.
    QList<bool> guardAtSaves;
    QList<QStringList> savedTranscripts;
    QList<Transcription> transcriptions;
    QList<int> reloadedRows;
    int firstRowSelections = 0;
    QList<QUuid> previews;
    QList<QUuid> refreshes;
    bool attachHidden = false;

    RecordingControl control;

    // What a start finds free on disk unless a test says otherwise. Never
    // the machine's: on a nearly full disk every start would put up the
    // low-disk alert, a modal dialog nobody answers here.
    static constexpr qint64 plentyOfFreeBytes = 100'000'000'000;

    RecordingHarness()
    {
        control.availableCapacity = [](const QString&) { return std::optional<qint64>(plentyOfFreeBytes); };
        control.voiceRecordings = &recordings;
        control.filteredRecordings = &filtered;
        control.applyFilter = [this] {
            filtered.clear();
            for (const VoiceRecordingPtr& recording : recordings)
                if (!favouritesOnly || recording->isFavorite)
                    filtered.push_back(recording);
        };
        control.setHandlingLocalRecording = [this](bool handling) { handlingLocalRecording = handling; };
        control.saveVoiceRecordings = [this] {
            guardAtSaves << handlingLocalRecording;
            QStringList transcripts;
            for (const VoiceRecordingPtr& recording : recordings)
                transcripts << recording->transcription;
            savedTranscripts << transcripts;
        };
        control.reloadRow = [this](int row) { reloadedRows << row; };
        control.selectFirstRow = [this] { ++firstRowSelections; };
        control.showPreview = [this](const VoiceRecordingPtr& recording) { previews << recording->id; };
        control.refreshRecording = [this](const VoiceRecordingPtr& recording) { refreshes << recording->id; };
        control.transcribeRecording = [this](const VoiceRecordingPtr& recording, std::optional<DecodingTask> task,
                                             RecordedSegmentList segments) {
            transcriptions << Transcription{recording, task, std::move(segments)};
        };
        control.setAttachButtonHidden = [this](bool hidden) { attachHidden = hidden; };
    }

    static void setMode(const QString& mode) { UserDefaults::shared().set(QStringLiteral("RecordingMode"), mode); }

    // Until the capture runs (a start is synchronous unless the microphone
    // question is open).
    bool waitUntilRecording() { return QTest::qWaitFor([this] { return control.isRecording; }, 30000); }
    // Until the stop tail has ended.
    bool waitUntilStopped()
    {
        return QTest::qWaitFor([this] { return !control.isFinishingRecording && !control.isRecording; }, 30000);
    }
    // Until the closed segments number `count`.
    bool waitForSegments(size_t count)
    {
        return QTest::qWaitFor([&] { return control.recordingSegments.size() == count; }, 30000);
    }
    // Capture files of recordings and rolls in the temporary folder.
    static QStringList captureFiles(const QString& pattern = QStringLiteral("*.m4a"))
    {
        return QDir(QDir::tempPath()).entryList({pattern}, QDir::Files, QDir::Name);
    }
    static void removeCaptureFiles()
    {
        for (const QString& name : captureFiles())
            QFile::remove(QDir::tempPath() + u'/' + name);
    }
};
