#pragma once

#include "SettingsPages/LogBook.h"

#include <QAbstractListModel>

// The rows of the log page's category list. New counts change rows in
// place, so the selection stays; a changed set of rows resets the list.
class LogCategoryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    enum Role { CountRole = Qt::UserRole + 1, IconRole, IdRole };

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setCategories(const QList<LogCategory>& categories);
    const QList<LogCategory>& categories() const { return m_categories; }
    int rowOf(const QString& id) const;

private:
    QList<LogCategory> m_categories;
};
