#pragma once

#include "SettingsPages/LogBook.h"

#include <QAbstractListModel>

// The log page's shown lines as a list: one row per line of the book's
// filtered() list. Rows are appended as lines arrive; a new selection,
// switch or search resets the list.
class LogListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LogListModel(const LogBook& book, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const LogLine& lineAt(int row) const;
    // The book's filtered() list grew at its end.
    void showAppended();
    // The book's filtered() list changed as a whole.
    void showAll();

private:
    const LogBook& m_book;
    int m_rows = 0;
};
