#pragma once

#include "VoiceCapture/VoiceRecording.h"

#include <QAbstractListModel>

// The Voice tab's rows as a Qt model: one row per recording the filter
// shows, in its order. A new list resets the model (the filter reloads the
// whole list); a recording changed in place repaints its row with
// reloadRow(). Main thread only.
class VoiceListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit VoiceListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the row's one-line excerpt (VoiceCellView::excerpt).
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The rows anew from `filteredRecordings`.
    void setRecordings(const VoiceRecordingList& filteredRecordings);
    // The row's recording changed in place.
    void reloadRow(int row);

    // The recording of a row; null outside the rows.
    VoiceRecordingPtr recordingAt(int row) const;
    // The row showing the recording with this id; -1 when none does.
    int rowOfRecording(const QUuid& id) const;

    // The same lookups in any list of rows.
    static VoiceRecordingPtr recordingAt(const VoiceRecordingList& rows, int row);
    static int rowOfRecording(const VoiceRecordingList& rows, const QUuid& id);

private:
    VoiceRecordingList m_recordings;
};
