/*
 * Serves LogBook's category rows to a list view. setCategories() compares the new rows with the
 * held ones and either resets the model or updates single counts, so a view keeps its selection
 * while log lines stream in.
 */
#include "LogCategoryListModel.h"

int LogCategoryListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows have no children, so a valid parent has none to report.
    return parent.isValid() ? 0 : int(m_categories.size());
}

QVariant LogCategoryListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_categories.size())
        return {};
    const LogCategory& category = m_categories[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return category.name;
    case Qt::AccessibleTextRole:
        return category.name + u' ' + QString::number(category.count);
    case CountRole:
        return category.count;
    case IconRole:
        return category.icon;
    case IdRole:
        return category.id;
    default:
        return {};
    }
}

void LogCategoryListModel::setCategories(const QList<LogCategory>& categories)
{
    // Ids and names must agree position by position; the same rows in another order also count as
    // changed.
    bool sameRows = categories.size() == m_categories.size();
    for (qsizetype i = 0; sameRows && i < categories.size(); ++i)
        sameRows = categories[i].id == m_categories[i].id && categories[i].name == m_categories[i].name;
    if (!sameRows) {
        beginResetModel();
        m_categories = categories;
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < categories.size(); ++i) {
        if (categories[i].count == m_categories[i].count)
            continue;
        m_categories[i].count = categories[i].count;
        // The accessible text contains the count ("Core 12"), so it is announced as changed along
        // with it.
        emit dataChanged(index(int(i)), index(int(i)), {CountRole, Qt::AccessibleTextRole});
    }
}

int LogCategoryListModel::rowOf(const QString& id) const
{
    for (qsizetype i = 0; i < m_categories.size(); ++i)
        if (m_categories[i].id == id)
            return int(i);
    // No such row.
    return -1;
}
