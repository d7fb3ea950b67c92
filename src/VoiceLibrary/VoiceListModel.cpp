/*
 * Presents a list of shared recordings to Qt as flat rows and maps between rows and recording ids.
 * The static lookups hold the bounds and null checks; the member versions apply them to the
 * model's own list, and VoiceListFilter applies them to its list.
 */
#include "VoiceLibrary/VoiceListModel.h"

#include "VoiceLibrary/VoiceCellView.h"

VoiceListModel::VoiceListModel(QObject* parent) : QAbstractListModel(parent) {}

int VoiceListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_recordings.size());
}

QVariant VoiceListModel::data(const QModelIndex& index, int role) const
{
    // A valid parent means a child of a row, and a flat list has none.
    const VoiceRecordingPtr recording = index.parent().isValid() ? nullptr : recordingAt(index.row());
    if (!recording || role != Qt::DisplayRole)
        return {};
    return VoiceCellView::excerpt(*recording);
}

void VoiceListModel::setRecordings(const VoiceRecordingList& filteredRecordings)
{
    beginResetModel();
    m_recordings = filteredRecordings;
    endResetModel();
}

void VoiceListModel::reloadRow(int row)
{
    if (row < 0 || size_t(row) >= m_recordings.size())
        return;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed);
}

VoiceRecordingPtr VoiceListModel::recordingAt(const VoiceRecordingList& rows, int row)
{
    // The sign is tested before the cast, since -1 as size_t would become a huge index.
    return row >= 0 && size_t(row) < rows.size() ? rows[size_t(row)] : nullptr;
}

int VoiceListModel::rowOfRecording(const VoiceRecordingList& rows, const QUuid& id)
{
    for (size_t row = 0; row < rows.size(); ++row) {
        if (rows[row] && rows[row]->id == id)
            return int(row);
    }
    return -1;
}

VoiceRecordingPtr VoiceListModel::recordingAt(int row) const
{
    return recordingAt(m_recordings, row);
}

int VoiceListModel::rowOfRecording(const QUuid& id) const
{
    return rowOfRecording(m_recordings, id);
}
