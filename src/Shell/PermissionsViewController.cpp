/*
 * Builds the page's widgets and afterwards restyles them from the state held in m_onboarding. A
 * click travels from a row's button to the onboarding object as a row index; its
 * permissionsChanged signal brings the outcome back through reloadRows and updateStatus, which
 * read the rows, the status text and the Continue flag afresh. Those two dereference the widgets,
 * so the constructor builds them before it sets up and checks the permissions.
 */
#include "PermissionsViewController.h"

#include "Shell/AppDelegate.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
using Status = PermissionsOnboarding::PermissionStatus;

const QColor systemGreen(52, 199, 89);
const QColor systemRed(255, 59, 48);
const QColor systemGrey(142, 142, 147);
const QColor recheckGreen = QColor::fromRgbF(0, 0.7f, 0);

// notChecked and notApplicable both fall to the default, so grey stands for the states that carry
// no yes or no.
QColor colourOf(Status status)
{
    switch (status) {
    case Status::granted:
        return systemGreen;
    case Status::denied:
        return systemRed;
    default:
        return systemGrey;
    }
}

// The size is applied in pixels, despite the parameter's name. The label starts without a parent
// and gets one once its layout belongs to a widget.
QLabel* label(const QString& text, int pointSize, QFont::Weight weight = QFont::Normal)
{
    auto* made = new QLabel(text);
    QFont font = made->font();
    font.setPixelSize(pointSize);
    font.setWeight(weight);
    made->setFont(font);
    return made;
}

// Labels draw their text with WindowText and push buttons with ButtonText, so setting both roles
// lets one function serve either.
void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

// Reads a role that setTextColour leaves alone, so the answer stays the same after the widget has
// been turned green or red.
QColor secondary(const QWidget* widget)
{
    return widget->palette().color(QPalette::PlaceholderText);
}
} // namespace

PermissionsViewController::PermissionsViewController(QWidget* parent)
    : QWidget(parent), m_onboarding(AppDelegate::isAppStoreBuild())
{
    setFixedSize(600, 500);
    // window() is looked up when the call comes, so the page can be put into its window after
    // construction.
    m_onboarding.closeWindow = [this] { window()->close(); };
    connect(&m_onboarding, &PermissionsOnboarding::permissionsChanged, this, [this] {
        reloadRows();
        updateStatus();
    });
    setupUI();
    m_onboarding.setupPermissions();
    m_onboarding.checkAllPermissions();
}

// Runs at each show, not just the first, so states that changed while the page was hidden are read
// again before polling is started.
void PermissionsViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_onboarding.checkAllPermissions();
    m_onboarding.startPermissionPolling();
}

void PermissionsViewController::setupUI()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 30, 20, 12);
    root->setSpacing(0);

    QLabel* title = label(QStringLiteral("Permissions"), 20, QFont::Medium);
    title->setAlignment(Qt::AlignCenter);
    root->addWidget(title);
    root->addSpacing(10);

    QLabel* subtitle = label(QStringLiteral("Grant permissions to enable all features"), 13);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setContentsMargins(20, 0, 20, 0);
    setTextColour(subtitle, secondary(subtitle));
    root->addWidget(subtitle);
    root->addSpacing(30);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto* table = new QWidget;
    m_rowsLayout = new QVBoxLayout(table);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(1);
    // This stretch stays the layout's last item: it absorbs spare height so that the rows sit at
    // the top, and reloadRows inserts each row just ahead of it.
    m_rowsLayout->addStretch();
    scroll->setWidget(table);
    root->addWidget(scroll, 1);
    root->addSpacing(20);

    statusLabel = label(QStringLiteral("Click on permissions to grant access"), 12);
    statusLabel->setAlignment(Qt::AlignCenter);
    setTextColour(statusLabel, secondary(statusLabel));
    root->addWidget(statusLabel);
    root->addSpacing(20);

    continueButton = new QPushButton(QStringLiteral("Continue"));
    continueButton->setFixedSize(120, 28);
    // Without auto-default a focused button leaves Return alone, so the key reaches keyPressEvent;
    // Skip and the row buttons are set the same way.
    continueButton->setAutoDefault(false);
    // Stays disabled until updateStatus copies the onboarding object's decision.
    continueButton->setEnabled(false);
    continueButton->setStyleSheet(QStringLiteral("QPushButton { background: white; border: 1px solid %1; "
                                                 "border-radius: 4px; }")
                                      .arg(systemGrey.name()));
    connect(continueButton, &QPushButton::clicked, &m_onboarding, &PermissionsOnboarding::completeSetup);
    root->addWidget(continueButton, 0, Qt::AlignHCenter);
    root->addSpacing(8);

    skipButton = new QPushButton(QStringLiteral("Skip"));
    skipButton->setFlat(true);
    skipButton->setAutoDefault(false);
    QFont skipFont = skipButton->font();
    skipFont.setPixelSize(11);
    skipButton->setFont(skipFont);
    setTextColour(skipButton, systemGrey);
    connect(skipButton, &QPushButton::clicked, &m_onboarding, &PermissionsOnboarding::completeSetup);
    root->addWidget(skipButton, 0, Qt::AlignHCenter);
}

// The index is the row's position in permissions() and becomes the button's tag. Symbol, note and
// button title are left blank for reloadRows to fill; icon, name and description are set here
// only, so a later change to them would not show.
PermissionsViewController::RowView PermissionsViewController::makeRow(int index)
{
    const PermissionsOnboarding::PermissionItem& item = m_onboarding.permissions().at(index);
    RowView row;
    row.view = new QFrame;
    // The style sheet below selects by this name. Labels are QFrames too, so a rule by that type
    // would draw the line over them as well.
    row.view->setObjectName(QStringLiteral("permissionRow"));
    // The separator line along the top of every row.
    row.view->setStyleSheet(QStringLiteral("#permissionRow { border-top: 1px solid %1; }")
                                .arg(palette().color(QPalette::Mid).name()));
    // 60 high, or as high as a description wrapped over more lines needs.
    row.view->setMinimumHeight(60);
    // A fixed vertical policy keeps the row at its hinted height, so spare space goes to the
    // stretch under the rows rather than into them.
    row.view->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(row.view);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(10);

    QLabel* icon = label(item.icon, 20, QFont::Light);
    icon->setFixedWidth(30);
    icon->setAlignment(Qt::AlignCenter);
    setTextColour(icon, secondary(icon));
    layout->addWidget(icon);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 12, 0, 10);
    texts->setSpacing(4);
    texts->addWidget(label(item.name, 14, QFont::Medium));
    QLabel* description = label(item.description, 12);
    description->setWordWrap(true);
    setTextColour(description, secondary(description));
    texts->addWidget(description);
    row.note = label(QString(), 12);
    row.note->setWordWrap(true);
    setTextColour(row.note, colourOf(Status::denied));
    row.note->hide();
    texts->addWidget(row.note);
    texts->addStretch();
    // Factor 1 hands the texts the width not used by icon, symbol and button; description and note
    // wrap within it.
    layout->addLayout(texts, 1);

    row.statusSymbol = label(QString(), 18);
    layout->addWidget(row.statusSymbol);
    layout->addSpacing(5);

    row.button = new QPushButton;
    row.button->setFixedSize(75, 28);
    row.button->setAutoDefault(false);
    row.button->setProperty("tag", index);
    connect(row.button, &QPushButton::clicked, this, &PermissionsViewController::grantPermissionClicked);
    layout->addWidget(row.button);
    return row;
}

void PermissionsViewController::reloadRows()
{
    const QList<PermissionsOnboarding::PermissionItem>& items = m_onboarding.permissions();
    // The rows are few and fixed: build each once and restyle it on reload.
    while (m_rows.size() < items.size()) {
        // The current count serves as the new row's index, so rows and items stay matched by
        // position. With the stretch alone, count() is 1 and the first row goes in at 0; the
        // second finds count() at 2 and goes in at 1.
        m_rows.append(makeRow(int(m_rows.size())));
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, m_rows.last().view);
    }
    for (int i = 0; i < items.size(); ++i) {
        const Status status = items[i].status;
        const RowView& row = m_rows[i];
        row.statusSymbol->setText(PermissionsOnboarding::symbol(status));
        row.note->setText(items[i].note);
        row.note->setVisible(!items[i].note.isEmpty());
        setTextColour(row.statusSymbol, colourOf(status));
        const bool granted = status == Status::granted;
        // A granted row keeps a working button: both titles lead to the same click handler. Every
        // other state, notApplicable included, shows Request.
        row.button->setText(granted ? QStringLiteral("Re-check") : QStringLiteral("Request"));
        QFont font = row.button->font();
        font.setPixelSize(13);
        font.setWeight(granted ? QFont::DemiBold : QFont::Normal);
        row.button->setFont(font);
        // A style sheet sets the border, so the text colour goes there too.
        const QColor text = granted ? recheckGreen : palette().color(QPalette::ButtonText);
        row.button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %2; border-radius: 4px; }")
                                      .arg(text.name(), (granted ? systemGreen : systemGrey).name()));
    }
    // Tab walks the rows' buttons top to bottom, then Continue and Skip.
    for (int i = 1; i < m_rows.size(); ++i)
        QWidget::setTabOrder(m_rows[i - 1].button, m_rows[i].button);
    // last() needs a non-empty list; with no rows the chain is just Continue to Skip.
    if (!m_rows.isEmpty())
        QWidget::setTabOrder(m_rows.last().button, continueButton);
    QWidget::setTabOrder(continueButton, skipButton);
}

void PermissionsViewController::keyPressEvent(QKeyEvent* event)
{
    // Return is Continue's key wherever the focus is; Space presses the
    // focused button.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && continueButton->isEnabled()) {
        // click() emits clicked as a mouse press would, so completeSetup runs through the same
        // connection.
        continueButton->click();
        return;
    }
    // While Continue is disabled, Return ends up here too and gets the default handling.
    QWidget::keyPressEvent(event);
}

void PermissionsViewController::updateStatus()
{
    continueButton->setEnabled(m_onboarding.continueEnabled());
    const QString accent = palette().color(QPalette::Highlight).name();
    continueButton->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %1; "
                                                 "border-radius: 4px; font-size: 13px; }")
                                      .arg(accent));
    statusLabel->setText(m_onboarding.statusText());
    // The colour is set on each update, so a line that was green goes back to the secondary colour
    // once the status is no longer positive.
    setTextColour(statusLabel, m_onboarding.statusIsPositive() ? systemGreen : secondary(statusLabel));
}

// Works only when reached through a button's clicked signal, because sender() is null on a direct
// call. A sender without a tag would read as 0, the first row.
void PermissionsViewController::grantPermissionClicked()
{
    m_onboarding.grantPermissionClicked(sender()->property("tag").toInt());
}
