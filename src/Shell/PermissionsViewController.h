#pragma once

#include "Shell/PermissionsOnboarding.h"

#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The permissions page of the set-up window: a title, one row per
// permission with its state and a button that asks for it, a status line,
// Continue and Skip. Its behaviour is PermissionsOnboarding's; this widget
// lays it out and forwards clicks. Placed in a window it fills it (600 x 500).
class PermissionsViewController : public QWidget {
    Q_OBJECT
public:
    explicit PermissionsViewController(QWidget* parent = nullptr);

    PermissionsOnboarding& onboarding() { return m_onboarding; }

    QLabel* statusLabel = nullptr;
    QPushButton* continueButton = nullptr;
    QPushButton* skipButton = nullptr;

    // The views of one row, for the keyboard and for tests.
    struct RowView {
        QWidget* view = nullptr;
        QLabel* statusSymbol = nullptr;
        QPushButton* button = nullptr;
        // Why the last request got nothing; hidden when there is no note.
        QLabel* note = nullptr;
    };
    const QList<RowView>& rows() const { return m_rows; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setupUI();
    void reloadRows();
    RowView makeRow(int index);
    void updateStatus();
    void grantPermissionClicked();

    PermissionsOnboarding m_onboarding;
    QVBoxLayout* m_rowsLayout = nullptr;
    QList<RowView> m_rows;
};
