/*
 * Presents the book's filtered lines as rows, with a row count of its own in m_rows. The book
 * changes first, and showAppended or showAll then brings the count level with it between the begin
 * and end calls the view needs.
 */
#include "LogListModel.h"

LogListModel::LogListModel(const LogBook& book, QObject* parent) : QAbstractListModel(parent), m_book(book) {}

int LogListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

const LogLine& LogListModel::lineAt(int row) const
{
    return m_book.lines()[m_book.filtered()[row]];
}

QVariant LogListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows)
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
        return lineAt(index.row()).text;
    return {};
}

void LogListModel::showAppended()
{
    const int total = int(m_book.filtered().size());
    if (total <= m_rows)
        return;
    // With 10 rows shown and 13 now filtered, rows 10 to 12 are announced.
    beginInsertRows({}, m_rows, total - 1);
    m_rows = total;
    endInsertRows();
}

void LogListModel::showAll()
{
    beginResetModel();
    m_rows = int(m_book.filtered().size());
    endResetModel();
}
