// The Voice tab's view tree, built once. Sizes are device-independent pixels.

#include "VoiceLibrary/VoiceManagerViewController.h"

#include "Kit/ClipboardViewFonts.h"
#include "Kit/FullAreaButton.h"
#include "Kit/IconProvider.h"
#include "Kit/PageLook.h"
#include "Kit/SpinningProgressIndicator.h"
#include "Kit/SystemColors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include "VoiceLibrary/VoiceTableView.h"
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using PageLook::fill;
using PageLook::separatorLine;
using Fonts = ClipboardViewFonts;

// Sets the text colour under three palette roles because widget classes read different ones: a
// label draws with WindowText, a push button with ButtonText, a text editor with Text. It starts
// from the widget's own palette, so the other roles keep their values. The colour goes to every
// colour group, so disabled text looks the same as enabled text.
void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

// Makes a label owned by `parent`. The colour is applied through the palette by setTextColour, so
// later code can recolour the label the same way without touching a style sheet.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    setTextColour(label, colour);
    return label;
}

// Digits of one width, for the time labels.
QFont monospacedDigits(qreal size, int weight = QFont::Normal)
{
    // With digits of equal width, a changing time or percentage does not shift the text around it.
    // The size is rounded because setPixelSize takes whole pixels.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qRound(size));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// A borderless button showing one bundled symbol, drawn at paint time.
QToolButton* symbolButton(const QString& symbol, const QString& description, const QColor& tint, int side,
                          qreal pointSize, QWidget* parent, int weight = QFont::Normal)
{
    // The icon area is as large as the button, so `side` fixes the button's size and `pointSize`
    // is only handed on to the icon provider. The size set here is fixed in both directions; a
    // caller that wants the button to shrink must set new limits afterwards, as
    // buildPlaybackControls does for the skip buttons.
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setFixedSize(side, side);
    button->setIconSize(QSize(side, side));
    button->setIcon(IconProvider::icon(symbol, tint, pointSize, weight));
    // The button has no text, so this description is the name a screen reader announces.
    button->setAccessibleName(description);
    return button;
}

// A toolbar above a pane: 28 high, in the window's background colour.
QWidget* paneToolbar(const QString& name, QWidget* parent)
{
    auto* toolbar = new QWidget(parent);
    toolbar->setObjectName(name);
    fill(toolbar, SystemColors::windowBackground());
    toolbar->setFixedHeight(VoiceManagerViewController::listToolbarHeight);
    return toolbar;
}

// A tab of a toolbar: a new view `tab` filled by its full-area button.
FullAreaButton* tabButton(const QString& title, const QString& name, QWidget*& tab, QWidget* toolbar)
{
    // `tab` is a reference to the caller's pointer, usually a member such as recentTab, and is
    // assigned here. The caller may therefore add the tab to a layout only after this call has
    // returned.
    tab = new QWidget(toolbar);
    auto* button = new FullAreaButton(title, tab);
    button->setObjectName(name);
    button->setFlat(true);
    button->setFocusPolicy(Qt::StrongFocus);
    // An ignored width keeps the length of the title out of the layout's sums. Tabs given the same
    // stretch then come out equally wide, whatever their titles are.
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    auto* layout = new QHBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(button);
    // The wrapper needs the same policy as the button, because the toolbar's layout deals with the
    // wrapper and not with the button inside it.
    tab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return button;
}

// With a parent, the row installs itself as that widget's layout, so the widget must not have one
// yet. Without a parent, the caller has to hand the row on with addLayout or setLayout, which also
// settles who owns it.
QHBoxLayout* bareRow(QWidget* parent = nullptr)
{
    auto* row = new QHBoxLayout(parent);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return row;
}

// The vertical counterpart of bareRow, with the same rule about the parent. Margins and spacing
// start at zero because the style's defaults would otherwise open gaps around the separators and
// toolbars; callers add the gaps they need.
QVBoxLayout* bareColumn(QWidget* parent = nullptr)
{
    auto* column = new QVBoxLayout(parent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

// Makes a frameless pop-up that fills its share of a toolbar. Item order is kept, so an index in
// the pop-up is also an index in `items`.
QComboBox* toolbarPopup(const QStringList& items, QWidget* parent)
{
    auto* popup = new QComboBox(parent);
    popup->addItems(items);
    popup->setFont(Fonts::system(11));
    popup->setFrame(false);
    // Bases the size hint on the minimum length of two characters set next, not on the longest
    // item. Together with the ignored width, a long title cannot push the toolbar wider.
    popup->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    popup->setMinimumContentsLength(2);
    popup->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    return popup;
}

// The settings panel's controls are small: captions and texts at 10.
constexpr int panelRowHeight = 14;

// Builds a tab bar that stands in for a segmented control. Tab indexes follow the order of
// `titles`, so reordering the titles changes what an index means to code reading the current one.
QTabBar* segments(const QStringList& titles, QWidget* parent)
{
    auto* bar = new QTabBar(parent);
    for (const QString& title : titles)
        bar->addTab(title);
    bar->setFont(Fonts::system(10));
    bar->setDrawBase(false);
    // Tabs keep the width of their own titles instead of spreading over the bar.
    bar->setExpanding(false);
    bar->setUsesScrollButtons(false);
    bar->setFocusPolicy(Qt::StrongFocus);
    // The height in the style sheet below is that of a tab's content, without its border: 14 - 2 =
    // 12, plus 1 pixel of border above and below, gives 14 again. The first arg call fills %1 and
    // the second fills %2 to %4 in one go, so new placeholders must keep that numbering.
    bar->setFixedHeight(panelRowHeight);
    // Drawn as a segmented control: joined segments, the selected one filled.
    bar->setStyleSheet(QStringLiteral("QTabBar::tab { height: %1px; padding: 0 7px; margin: 0; color: %2;"
                                      " background: white; border: 1px solid %3; }"
                                      "QTabBar::tab:first { border-top-left-radius: 4px; border-bottom-left-radius: 4px; }"
                                      "QTabBar::tab:last { border-top-right-radius: 4px; border-bottom-right-radius: 4px; }"
                                      "QTabBar::tab:selected { background: %4; color: white; border-color: %4; }"
                                      "QTabBar::tab:selected:focus { border-color: %2; }")
                           .arg(panelRowHeight - 2)
                           .arg(SystemColors::label().name(QColor::HexArgb), QColor(0, 0, 0, 40).name(QColor::HexArgb),
                                SystemColors::controlAccent().name()));
    return bar;
}

// Makes a slider for a fraction from 0 to 1. A QSlider holds whole numbers only, so the fraction
// is scaled: 0.6 becomes step 600 of 1000. Code that reads the slider has to divide by the same
// settingsSliderScale.
QSlider* panelSlider(double value, QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setRange(0, VoiceManagerViewController::settingsSliderScale);
    // Rounding matters because a product such as 0.6 * 1000 may land just under the whole number,
    // and plain truncation would lose a step. The range has to be set first, since setValue clamps
    // to it.
    slider->setValue(qRound(value * VoiceManagerViewController::settingsSliderScale));
    slider->setTickPosition(QSlider::NoTicks);
    slider->setFixedHeight(panelRowHeight);
    // 80 wide where there is room, less in a narrow pane.
    slider->setMinimumWidth(30);
    slider->setMaximumWidth(80);
    slider->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return slider;
}

// Makes a small grey label as high as the panel's other controls, so that a row's caption and
// controls line up.
QLabel* caption(const QString& text, QWidget* parent)
{
    QLabel* label = makeLabel(text, Fonts::system(10), SystemColors::secondaryLabel(), parent);
    label->setFixedHeight(panelRowHeight);
    return label;
}

} // namespace

// Builds the whole tree, then fills it with state. The order counts: the panes create the member
// views that the styling, the tab order and the settings connections use, and the saved settings
// are loaded before they are shown in the controls. It is meant to run once, since a second run
// would replace every member pointer.
void VoiceManagerViewController::setupUI()
{
    PageLook::setWhiteBackground(this);
    auto* root = bareColumn(this);

    QWidget* topBar = buildTopBar();
    splitView = new QSplitter(Qt::Horizontal, this);
    splitView->setObjectName(QStringLiteral("splitView"));
    splitView->setHandleWidth(1);
    // Without this, dragging the divider past a pane's minimum width would collapse the pane to
    // nothing.
    splitView->setChildrenCollapsible(false);
    // Both panes are created without a parent. The splitter takes ownership of them when they are
    // added below.
    QWidget* leftPane = buildListPane();
    QWidget* rightPane = buildPreviewPane();
    splitView->addWidget(leftPane);
    splitView->addWidget(rightPane);
    // The divider's limits: the list keeps 300, the preview side 200
    // counted with the divider itself. The panes share a resize in
    // proportion to their widths.
    leftPane->setMinimumWidth(minimumListPaneWidth);
    // The divider is 1 wide, so the pane's own minimum is 200 - 1 = 199, and the pane and divider
    // together make up 200.
    rightPane->setMinimumWidth(minimumPreviewPaneWidth - splitView->handleWidth());
    // The splitter treats these as weights when they do not add up to its width, so 1 and 1 mean
    // two equal halves, as far as the minimum widths allow.
    splitView->setSizes({1, 1});

    messageLabel = makeLabel(QString(), Fonts::system(12), SystemColors::secondaryLabel(), this);
    messageLabel->setObjectName(QStringLiteral("messageLabel"));
    messageLabel->setWordWrap(true);
    messageLabel->setContentsMargins(20, 0, 16, 8);
    // Lets the user select the message with the mouse and copy it, for example to pass on an error
    // text.
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fill(messageLabel, Qt::white);
    // A hidden widget takes no room in the layout, so the separator sits directly under the top
    // bar until a message is shown.
    messageLabel->hide();

    root->addWidget(topBar);
    root->addWidget(messageLabel);
    root->addWidget(separatorLine(this, Qt::Horizontal));
    // The splitter is the only item with a stretch factor and takes all the height that the top
    // bar, message and separator leave.
    root->addWidget(splitView, 1);

    // Starts with the settings panel closed. The bar's height is fixed, not left to the layout, so
    // opening the panel means changing this height as well as showing the panel.
    statusBarView->setFixedHeight(TranscriptionSettings::collapsedHeight);
    // The starting looks are the Recent tab and the Transcribe task. These calls only set the
    // appearance.
    styleListTabs(false);
    styleToolbarTabs(DecodingTask::transcribe);
    setupTabOrder();
    connectSettingsPanel();
    // Loading must come before showTranscriptionSettings. Until then the panel's controls hold the
    // starting values given in buildSettingsPanel, such as 0.6 for silence.
    transcriptionSettings.loadTranscriptionSettings();
    showTranscriptionSettings();
}

// Lays out the search icon, the search field, the shared place for meter and attach button, and
// the record button from left to right. Only the search field stretches, so a wider window gives
// its extra width to the field.
QWidget* VoiceManagerViewController::buildTopBar()
{
    auto* bar = new QWidget(this);
    fill(bar, Qt::white);
    bar->setFixedHeight(topBarHeight);
    auto* layout = bareRow(bar);
    layout->setContentsMargins(20, 0, 16, 0);

    // Only a picture: it takes neither clicks nor the focus.
    auto* searchIcon = symbolButton(QStringLiteral("magnifyingglass"), QStringLiteral("Search"),
                                    SystemColors::secondaryLabel(), 16, 0, bar);
    searchIcon->setFocusPolicy(Qt::NoFocus);
    searchIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(searchIcon);
    layout->addSpacing(8);

    searchField = new QLineEdit(bar);
    searchField->setObjectName(QStringLiteral("searchField"));
    searchField->setPlaceholderText(QStringLiteral("Search voice recordings..."));
    searchField->setFont(Fonts::system(18));
    searchField->setFrame(false);
    // Turns off the native focus ring, which macOS would draw around the field. The attribute has
    // no effect on other platforms.
    searchField->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette palette = searchField->palette();
    // A transparent base lets the white of the bar show through, so the frameless field does not
    // stand out as a box.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, SystemColors::label());
    searchField->setPalette(palette);
    searchField->setMinimumWidth(40);
    layout->addWidget(searchField, 1);
    layout->addSpacing(1);

    // The level meter and the attach button share one place left of the
    // record button; one of them shows at a time.
    auto* slot = new QWidget(bar);
    // The place has a fixed size and no layout; its two children are positioned by hand. Switching
    // between them therefore does not move the record button. Both fit inside 36 by 24: the meter
    // spans 3 to 26 across, and the attach button 0 to 22 across and 1 to 23 down.
    slot->setFixedSize(36, 24);
    buildAudioLevelMeter(slot);
    audioLevelContainer->move(3, 0);
    attachButton = symbolButton(QStringLiteral("paperclip"), QStringLiteral("Attach"), SystemColors::secondaryLabel(),
                                22, 0, slot);
    attachButton->setObjectName(QStringLiteral("attachButton"));
    attachButton->move(0, 1);
    layout->addWidget(slot);

    micButton = symbolButton(QStringLiteral("mic.fill"), QStringLiteral("Microphone"), SystemColors::secondaryLabel(),
                             20, 16, bar, QFont::Medium);
    micButton->setObjectName(QStringLiteral("micButton"));
    layout->addWidget(micButton);
    return bar;
}

// Creates the meter's bars as children of the container, which owns them; audioLevelBars only
// holds pointers. The function appends to that vector, so calling it again would leave the old
// pointers in front of the new ones.
void VoiceManagerViewController::buildAudioLevelMeter(QWidget* parent)
{
    audioLevelContainer = new QWidget(parent);
    audioLevelContainer->setObjectName(QStringLiteral("audioLevelContainer"));
    audioLevelContainer->setFixedSize(23, 24);
    // Bars are 3 wide and start 5 apart, at 0, 5, 10, 15 and 20, so the last ends at 23, the
    // container's width. At rest the top is (24 - 3) / 2 = 10 in whole numbers, leaving 10 pixels
    // above and 11 below. Changing the number of bars means changing the container's width too.
    for (int index = 0; index < 5; ++index) {
        auto* bar = new QFrame(audioLevelContainer);
        bar->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 1.5px;")
                               .arg(SystemColors::systemRed().name()));
        // At rest: 3 high, centred.
        bar->setGeometry(5 * index, (24 - 3) / 2, 3, 3);
        // Added from left to right, so an index in the vector is also the bar's position.
        audioLevelBars.push_back(bar);
    }
    // The meter starts hidden, which leaves the attach button as the one shown.
    audioLevelContainer->hide();
}

// Stacks the tab toolbar, the list and the status bar. Only the list stretches, so when the status
// bar grows for the settings panel the list gives up that height and the pane keeps its size.
QWidget* VoiceManagerViewController::buildListPane()
{
    auto* pane = new QWidget;
    auto* layout = bareColumn(pane);

    listToolbar = paneToolbar(QStringLiteral("listToolbar"), pane);
    auto* toolbarLayout = bareRow(listToolbar);
    // This call also assigns recentTab, and the one for Favorites assigns favoritesTab, so both
    // must come before the addWidget calls that use those members.
    recentButton = tabButton(QStringLiteral("Recent"), QStringLiteral("recentButton"), recentTab, listToolbar);
    listTabSep = separatorLine(listToolbar, Qt::Vertical);
    favoritesButton = tabButton(QStringLiteral("Favorites"), QStringLiteral("favoritesButton"), favoritesTab, listToolbar);
    toolbarLayout->addWidget(recentTab, 1);
    toolbarLayout->addWidget(listTabSep);
    toolbarLayout->addWidget(favoritesTab, 1);

    listToolbarSeparator = separatorLine(pane, Qt::Horizontal);

    tableView = new VoiceTableView(pane);
    tableView->setObjectName(QStringLiteral("tableView"));
    tableView->setFrameShape(QFrame::NoFrame);
    // Several rows can be selected at once with Shift or Ctrl/Command, so code acting on the
    // selection has to expect more than one row.
    tableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Lets the view measure one row and use that size for the rest, which keeps long lists quick
    // to lay out. It holds only while the rows are equally high; rows of differing height would be
    // placed wrongly.
    tableView->setUniformItemSizes(true);
    tableView->setAlternatingRowColors(false);
    tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The viewport is a separate widget with its own background, so it has to be made see-through
    // as well as the view.
    tableView->viewport()->setAutoFillBackground(false);
    fill(tableView, Qt::transparent);
    // A second name for the same object, not a separate scroll view, so there is nothing extra to
    // delete or to lay out.
    scrollView = tableView;

    layout->addWidget(listToolbar);
    layout->addWidget(listToolbarSeparator);
    layout->addWidget(tableView, 1);
    layout->addWidget(buildStatusBar(pane));
    return pane;
}

// Puts the settings panel above a row with the count and the gear button. statusBarView has to be
// created first, because buildSettingsPanel uses it as the panel's parent.
QWidget* VoiceManagerViewController::buildStatusBar(QWidget* parent)
{
    statusBarView = new QWidget(parent);
    statusBarView->setObjectName(QStringLiteral("statusBarView"));
    auto* layout = bareColumn(statusBarView);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->addWidget(separatorLine(statusBarView, Qt::Horizontal));

    buildSettingsPanel();
    // The panel takes the height the bar gains when it opens. While hidden it takes none, and the
    // status row keeps its place at the bottom.
    layout->addWidget(settingsPanel, 1);
    layout->addSpacing(2);

    auto* row = bareRow();
    row->addSpacing(12);
    statusLabel = makeLabel(QStringLiteral("0 voice recordings"), Fonts::system(11), SystemColors::tertiaryLabel(),
                            statusBarView);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setMinimumWidth(0);
    // With the width ignored, a long status text is cut off instead of forcing the list pane wider
    // than the divider allows.
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row->addWidget(statusLabel, 1, Qt::AlignBottom);
    gearButton = symbolButton(QStringLiteral("gearshape"), QStringLiteral("Settings"), SystemColors::tertiaryLabel(),
                              18, 11, statusBarView, QFont::Medium);
    gearButton->setObjectName(QStringLiteral("gearButton"));
    row->addWidget(gearButton, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    layout->addLayout(row);
    return statusBarView;
}

// Fills a two-column grid: task and temperature, silence and word timestamps, engine, and a last
// row for the API key. The values given here are only starting values; showTranscriptionSettings
// sets the controls from the loaded settings at the end of setupUI.
void VoiceManagerViewController::buildSettingsPanel()
{
    settingsPanel = new QWidget(statusBarView);
    settingsPanel->setObjectName(QStringLiteral("settingsPanel"));
    auto* grid = new QGridLayout(settingsPanel);
    grid->setContentsMargins(12, 2, 12, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Row 4 holds nothing. It soaks up spare height, so rows 0 to 3 stay together at the top while
    // the panel is taller than they need.
    grid->setRowStretch(4, 1);

    // One cell of a row: a caption, then its controls, left aligned.
    const auto cell = [this](int row, int column, const QList<QWidget*>& widgets, int columnSpan = 1) {
        auto* box = bareRow();
        box->setSpacing(4);
        for (QWidget* widget : widgets)
            box->addWidget(widget, 0, Qt::AlignVCenter);
        // The trailing stretch takes the cell's spare width and keeps the controls at the left.
        box->addStretch(1);
        // The cast is valid because the grid created above is this panel's layout. Replacing the
        // grid with another layout type would make it undefined behaviour.
        static_cast<QGridLayout*>(settingsPanel->layout())->addLayout(box, row, column, 1, columnSpan);
    };

    taskSegment = segments({QStringLiteral("Transcribe"), QStringLiteral("Translate")}, settingsPanel);
    taskSegment->setObjectName(QStringLiteral("taskSegment"));
    temperatureSlider = panelSlider(0.0, settingsPanel);
    temperatureSlider->setObjectName(QStringLiteral("temperatureSlider"));
    temperatureValueLabel = caption(QStringLiteral("0.0"), settingsPanel);
    // A fixed width keeps the slider from moving when the number beside it changes.
    temperatureValueLabel->setFixedWidth(24);
    cell(0, 0, {caption(QStringLiteral("Task:"), settingsPanel), taskSegment});
    cell(0, 1, {caption(QStringLiteral("Temp:"), settingsPanel), temperatureSlider, temperatureValueLabel});

    silenceSlider = panelSlider(0.6, settingsPanel);
    silenceSlider->setObjectName(QStringLiteral("silenceSlider"));
    silenceValueLabel = caption(QStringLiteral("0.6"), settingsPanel);
    silenceValueLabel->setFixedWidth(24);
    wordTimestampsCheckbox = new QCheckBox(QStringLiteral("Word timestamps"), settingsPanel);
    wordTimestampsCheckbox->setObjectName(QStringLiteral("wordTimestampsCheckbox"));
    wordTimestampsCheckbox->setFont(Fonts::system(10));
    wordTimestampsCheckbox->setFixedHeight(panelRowHeight);
    cell(1, 0, {caption(QStringLiteral("Silence:"), settingsPanel), silenceSlider, silenceValueLabel});
    cell(1, 1, {wordTimestampsCheckbox});

    engineSegment = segments({QStringLiteral("Local"), QStringLiteral("Groq")}, settingsPanel);
    engineSegment->setObjectName(QStringLiteral("engineSegment"));
    cell(2, 0, {caption(QStringLiteral("Engine:"), settingsPanel), engineSegment});

    apiKeyLabel = caption(QStringLiteral("API Key:"), settingsPanel);
    apiKeyField = new QLineEdit(settingsPanel);
    apiKeyField->setObjectName(QStringLiteral("apiKeyField"));
    // Only the display is masked; the field's text() still returns the key as typed.
    apiKeyField->setEchoMode(QLineEdit::Password);
    apiKeyField->setFont(Fonts::system(10));
    // Two pixels higher than the other controls: 14 + 2 = 16. The Test button uses the same height
    // so the two line up.
    apiKeyField->setFixedHeight(panelRowHeight + 2);
    apiKeyField->setMinimumWidth(80);
    apiKeyField->setMaximumWidth(200);
    apiKeyField->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    apiKeyTestButton = new QPushButton(QStringLiteral("Test"), settingsPanel);
    apiKeyTestButton->setObjectName(QStringLiteral("apiKeyTestButton"));
    apiKeyTestButton->setFont(Fonts::system(10));
    apiKeyTestButton->setFixedHeight(panelRowHeight + 2);
    apiKeyStatusLabel = caption(QString(), settingsPanel);
    apiKeyStatusLabel->setObjectName(QStringLiteral("apiKeyStatusLabel"));
    // The result text only gets the width that is left over, so a long one is cut off and does not
    // widen the panel.
    apiKeyStatusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // This row is built by hand, not with the cell helper, because the field and the status text
    // share the spare width 3 to 2, while the helper leaves spare width empty at the end. It spans
    // both columns of the grid.
    auto* keyRow = bareRow();
    keyRow->addWidget(apiKeyLabel);
    keyRow->addSpacing(4);
    keyRow->addWidget(apiKeyField, 3);
    keyRow->addSpacing(6);
    keyRow->addWidget(apiKeyTestButton);
    keyRow->addSpacing(6);
    keyRow->addWidget(apiKeyStatusLabel, 2);
    grid->addLayout(keyRow, 3, 0, 1, 2);

    settingsPanel->hide();
}

// Stacks the toolbar, the transcript and the playback controls, with the transcript taking the
// spare height. The progress area comes last: it floats over the others instead of joining the
// layout, and it needs previewTextView to exist.
QWidget* VoiceManagerViewController::buildPreviewPane()
{
    auto* pane = new QWidget;
    fill(pane, Qt::transparent);
    auto* layout = bareColumn(pane);

    layout->addWidget(buildTranscriptionToolbar(pane));
    toolbarSeparator = separatorLine(pane, Qt::Horizontal);
    layout->addWidget(toolbarSeparator);

    previewTextView = new QTextEdit(pane);
    previewTextView->setObjectName(QStringLiteral("previewTextView"));
    previewTextView->setFrameShape(QFrame::NoFrame);
    // Pasted or dropped text comes in plain, without the formatting of its source.
    previewTextView->setAcceptRichText(false);
    // Tab moves on to the next control instead of typing a tab character, so the keyboard chain
    // from setupTabOrder can pass through the preview.
    previewTextView->setTabChangesFocus(true);
    previewTextView->setLineWrapMode(QTextEdit::WidgetWidth);
    previewTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    previewTextView->viewport()->setAutoFillBackground(false);
    // The text sits 8 below the top and above the bottom, flush at the sides.
    previewTextView->document()->setDocumentMargin(0);
    previewTextView->setContentsMargins(0, 8, 0, 8);
    setTextColour(previewTextView, SystemColors::label());
    previewScrollView = previewTextView;
    auto* previewRow = bareRow();
    // The document margin is zero, so the space at the sides comes from this row. The text view
    // itself is therefore 32 narrower than the pane, and placeProgressArea centres on that
    // narrower rectangle.
    previewRow->setContentsMargins(16, 0, 16, 0);
    previewRow->addWidget(previewTextView);
    layout->addLayout(previewRow, 1);

    layout->addWidget(separatorLine(pane, Qt::Horizontal));
    layout->addWidget(buildPlaybackControls(pane));

    buildProgressArea(pane);
    return pane;
}

// Places the two task tabs and the two pop-ups side by side. Each has an ignored width and a
// stretch of 1, so they share evenly what the separators leave.
QWidget* VoiceManagerViewController::buildTranscriptionToolbar(QWidget* parent)
{
    transcriptionToolbar = paneToolbar(QStringLiteral("transcriptionToolbar"), parent);
    auto* layout = bareRow(transcriptionToolbar);

    transcribeButton = tabButton(QStringLiteral("Transcribe"), QStringLiteral("transcribeButton"), transcribeTab,
                                 transcriptionToolbar);
    tabSep1 = separatorLine(transcriptionToolbar, Qt::Vertical);
    translateButton = tabButton(QStringLiteral("Translate"), QStringLiteral("translateButton"), translateTab,
                                transcriptionToolbar);
    tabSep2 = separatorLine(transcriptionToolbar, Qt::Vertical);
    QStringList languageTitles;
    // Titles are added in the order of languages(), so index i in the pop-up stands for entry i of
    // that list. Sorting the pop-up alone would break the match.
    for (const TranscriptionSettings::Language& language : TranscriptionSettings::languages())
        languageTitles << language.title;
    languagePopup = toolbarPopup(languageTitles, transcriptionToolbar);
    languagePopup->setObjectName(QStringLiteral("languagePopup"));
    tabSep3 = separatorLine(transcriptionToolbar, Qt::Vertical);
    modelPopup = toolbarPopup(TranscriptionSettings::models(), transcriptionToolbar);
    modelPopup->setObjectName(QStringLiteral("modelPopup"));

    // Four equal quarters.
    layout->addWidget(transcribeTab, 1);
    layout->addWidget(tabSep1);
    layout->addWidget(translateTab, 1);
    layout->addWidget(tabSep2);
    layout->addWidget(languagePopup, 1);
    layout->addWidget(tabSep3);
    layout->addWidget(modelPopup, 1);
    return transcriptionToolbar;
}

// Builds the spinner and the progress box as children of the pane but outside its layout. Nothing
// here gives them a position; placeProgressArea does that, and both start hidden.
void VoiceManagerViewController::buildProgressArea(QWidget* pane)
{
    transcriptionSpinner = new SpinningProgressIndicator(pane);
    transcriptionSpinner->setObjectName(QStringLiteral("transcriptionSpinner"));
    transcriptionSpinner->setFixedSize(16, 16);
    transcriptionSpinner->hide();

    // Added last, so it floats above the preview.
    downloadProgressContainer = new QFrame(pane);
    // The style sheet below selects by this name. If the two differ, the box loses its background
    // and border; without the selector, the labels inside would inherit the border too.
    downloadProgressContainer->setObjectName(QStringLiteral("downloadProgressContainer"));
    QColor background(Qt::white);
    // The colour is slightly see-through, so it must be written with HexArgb below; the default
    // form of name() drops the alpha.
    background.setAlphaF(0.95);
    downloadProgressContainer->setStyleSheet(
        QStringLiteral("#downloadProgressContainer { background-color: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(background.name(QColor::HexArgb), SystemColors::separator().name(QColor::HexArgb)));
    auto* shadow = new QGraphicsDropShadowEffect(downloadProgressContainer);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.12));
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 2);
    // The box takes ownership of the effect. A widget can have only one, so setting another would
    // delete the shadow.
    downloadProgressContainer->setGraphicsEffect(shadow);
    downloadProgressContainer->setFixedWidth(downloadBoxWidth);

    // The outer column has no margins, so the separator and the Cancel button run the full width
    // of the box. The labels and the bar get their inset from the inner `content` column.
    auto* box = bareColumn(downloadProgressContainer);
    auto* content = new QVBoxLayout;
    content->setContentsMargins(16, 14, 16, 0);
    content->setSpacing(0);
    auto* labels = bareRow();
    downloadPhaseLabel = makeLabel(QString(), Fonts::system(12), SystemColors::secondaryLabel(), downloadProgressContainer);
    downloadPhaseLabel->setObjectName(QStringLiteral("downloadPhaseLabel"));
    // The phase text uses the width left by the percentage and does not ask for more, so a long
    // text wraps instead of squeezing the percentage.
    downloadPhaseLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A failure's reason is long: it wraps, and the box grows to hold it.
    downloadPhaseLabel->setWordWrap(true);
    downloadPctLabel = makeLabel(QString(), monospacedDigits(12, QFont::Medium), SystemColors::label(), downloadProgressContainer);
    downloadPctLabel->setObjectName(QStringLiteral("downloadPctLabel"));
    downloadPctLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labels->addWidget(downloadPhaseLabel, 1);
    labels->addSpacing(4);
    labels->addWidget(downloadPctLabel);
    content->addLayout(labels);
    content->addSpacing(6);
    downloadProgressBar = new QProgressBar(downloadProgressContainer);
    downloadProgressBar->setObjectName(QStringLiteral("downloadProgressBar"));
    // A progress bar counts in whole steps, so a fraction is multiplied by progressBarScale: 0.25
    // is shown as 250 of 1000.
    downloadProgressBar->setRange(0, progressBarScale);
    downloadProgressBar->setValue(0);
    downloadProgressBar->setTextVisible(false);
    downloadProgressBar->setFixedHeight(8);
    content->addWidget(downloadProgressBar);
    content->addSpacing(4);
    downloadEtaLabel = makeLabel(QString(), Fonts::system(11), SystemColors::tertiaryLabel(), downloadProgressContainer);
    downloadEtaLabel->setObjectName(QStringLiteral("downloadEtaLabel"));
    downloadEtaLabel->setAlignment(Qt::AlignCenter);
    content->addWidget(downloadEtaLabel);
    content->addSpacing(10);
    box->addLayout(content);

    downloadCancelSeparator = separatorLine(downloadProgressContainer, Qt::Horizontal);
    downloadCancelSeparator->setObjectName(QStringLiteral("downloadCancelSeparator"));
    box->addWidget(downloadCancelSeparator);
    downloadCancelButton = new QPushButton(QStringLiteral("Cancel"), downloadProgressContainer);
    downloadCancelButton->setObjectName(QStringLiteral("downloadCancelButton"));
    downloadCancelButton->setFlat(true);
    downloadCancelButton->setFont(Fonts::system(11));
    setTextColour(downloadCancelButton, SystemColors::secondaryLabel());
    downloadCancelButton->setFixedHeight(30);
    box->addWidget(downloadCancelButton);
    downloadProgressContainer->hide();

    // The page's eventFilter now sees the events of both widgets before they do. Where the box
    // belongs depends on the preview's geometry and on the box's own size, and no layout looks
    // after either.
    previewTextView->installEventFilter(this);
    downloadProgressContainer->installEventFilter(this);
}

// Stacks the time row, the transport buttons and a message. Without a message the fixed parts need
// 18 + 30 + 10 + 60 = 118 of the minimum 130, and the stretch at the end takes the other 12.
QWidget* VoiceManagerViewController::buildPlaybackControls(QWidget* parent)
{
    playbackControlsContainer = new QWidget(parent);
    playbackControlsContainer->setObjectName(QStringLiteral("playbackControlsContainer"));
    // Grows for a message under the buttons, never below its height.
    playbackControlsContainer->setMinimumHeight(playbackControlsHeight);
    // A fixed vertical policy ties the height to the size hint, so a visible message raises the
    // height while the spare height of the pane still goes to the transcript.
    playbackControlsContainer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = bareColumn(playbackControlsContainer);
    layout->setContentsMargins(0, 18, 0, 0);

    auto* timeRow = bareRow();
    timeRow->setContentsMargins(20, 0, 20, 0);
    currentTimeLabel = makeLabel(QStringLiteral("0:00"), monospacedDigits(13), SystemColors::label(), playbackControlsContainer);
    currentTimeLabel->setObjectName(QStringLiteral("currentTimeLabel"));
    // Both time labels are 50 wide, which keeps the slider centred and its length steady as the
    // times change.
    currentTimeLabel->setFixedWidth(50);
    currentTimeLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    playbackSlider = new QSlider(Qt::Horizontal, playbackControlsContainer);
    playbackSlider->setObjectName(QStringLiteral("playbackSlider"));
    playbackSlider->setRange(0, 100);
    playbackSlider->setValue(0);
    playbackSlider->setMinimumWidth(20);
    totalTimeLabel = makeLabel(QStringLiteral("0:00"), monospacedDigits(13), SystemColors::secondaryLabel(), playbackControlsContainer);
    totalTimeLabel->setObjectName(QStringLiteral("totalTimeLabel"));
    totalTimeLabel->setFixedWidth(50);
    totalTimeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    timeRow->addWidget(currentTimeLabel);
    timeRow->addSpacing(8);
    timeRow->addWidget(playbackSlider, 1);
    timeRow->addSpacing(8);
    timeRow->addWidget(totalTimeLabel);
    // A layout cannot have a fixed height, so a widget holds the row. setLayout also moves the
    // labels and the slider to this holder, which becomes their real parent in place of the
    // container they were created with.
    auto* timeRowHolder = new QWidget(playbackControlsContainer);
    timeRowHolder->setFixedHeight(30);
    timeRowHolder->setLayout(timeRow);
    layout->addWidget(timeRowHolder);
    layout->addSpacing(10);

    // The transport row, centred: a matching space on the right balances
    // the delete button on the left, and gives way first when narrow.
    const QColor tint = SystemColors::label();
    skipBackwardButton = symbolButton(QStringLiteral("backward.fill"), QStringLiteral("Rewind"), tint, 50, 20, playbackControlsContainer);
    skipBackwardButton->setObjectName(QStringLiteral("skipBackwardButton"));
    playButton = symbolButton(QStringLiteral("play.fill"), QStringLiteral("Play"), tint, 60, 40, playbackControlsContainer);
    playButton->setObjectName(QStringLiteral("playButton"));
    skipForwardButton = symbolButton(QStringLiteral("forward.fill"), QStringLiteral("Fast Forward"), tint, 50, 20, playbackControlsContainer);
    skipForwardButton->setObjectName(QStringLiteral("skipForwardButton"));
    // Loosens the fixed 50 by 50 from symbolButton, so the skip buttons may shrink to 40 in a
    // narrow pane. The buttons then need 40 + 60 + 40 = 140 in width, against 160 at full size;
    // the play button keeps its 60.
    for (QToolButton* skip : {skipBackwardButton, skipForwardButton}) {
        skip->setMinimumSize(40, 40);
        skip->setMaximumSize(50, 50);
    }
    deleteAudioButton = symbolButton(QStringLiteral("trash"), QStringLiteral("Delete audio"),
                                     SystemColors::secondaryLabel(), 30, 16, playbackControlsContainer);
    deleteAudioButton->setObjectName(QStringLiteral("deleteAudioButton"));
    QSizePolicy keepPlace = deleteAudioButton->sizePolicy();
    // A hidden button normally gives up its space. Retaining it keeps the transport row from
    // jumping sideways when the delete button appears or goes. sizePolicy() returns a copy, so the
    // change counts only once it is set back.
    keepPlace.setRetainSizeWhenHidden(true);
    deleteAudioButton->setSizePolicy(keepPlace);
    deleteAudioButton->hide();

    auto* transport = bareRow();
    transport->addWidget(skipBackwardButton, 0, Qt::AlignVCenter);
    transport->addStretch(1);
    transport->addWidget(playButton, 0, Qt::AlignVCenter);
    transport->addStretch(1);
    transport->addWidget(skipForwardButton, 0, Qt::AlignVCenter);
    auto* transportRow = new QWidget(playbackControlsContainer);
    transportRow->setLayout(transport);
    // The width stops at 200, so on a wide pane the skip buttons stay near the play button. With
    // the minimum height below, the row is exactly 60 high.
    transportRow->setMaximumSize(200, 60);
    transportRow->setMinimumHeight(60);

    auto* bottom = bareRow();
    bottom->addSpacing(12);
    bottom->addWidget(deleteAudioButton, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    bottom->addWidget(transportRow, 4);
    bottom->addStretch(1);
    // The 42 matches the left side, where 12 of spacing and the 30 wide delete button add up to
    // the same. If either changes, this number has to follow or the transport row drifts off
    // centre.
    bottom->addSpacerItem(new QSpacerItem(42, 0, QSizePolicy::Preferred, QSizePolicy::Minimum));
    layout->addLayout(bottom);
    playbackMessageLabel = makeLabel(QString(), Fonts::system(12), SystemColors::secondaryLabel(), playbackControlsContainer);
    playbackMessageLabel->setObjectName(QStringLiteral("playbackMessageLabel"));
    playbackMessageLabel->setWordWrap(true);
    playbackMessageLabel->setAlignment(Qt::AlignCenter);
    playbackMessageLabel->setContentsMargins(20, 4, 20, 8);
    playbackMessageLabel->hide();
    layout->addWidget(playbackMessageLabel);
    layout->addStretch(1);
    return playbackControlsContainer;
}

// Links the controls into one keyboard chain that follows the page from the top bar through the
// list and its settings to the preview and playback. It has to run after the panes are in the
// splitter, because Qt only links widgets that share a window.
void VoiceManagerViewController::setupTabOrder()
{
    // Hidden controls (the settings panel closed, the download box, the
    // delete button) drop out of the chain by themselves.
    const QList<QWidget*> chain = {
        searchField,     attachButton,       micButton,         recentButton,      favoritesButton,
        tableView,       gearButton,         taskSegment,       temperatureSlider, silenceSlider,
        wordTimestampsCheckbox, engineSegment, apiKeyField,     apiKeyTestButton,  transcribeButton,
        translateButton, languagePopup,      modelPopup,        previewTextView,   downloadCancelButton,
        playbackSlider,  skipBackwardButton, playButton,        skipForwardButton, deleteAudioButton,
    };
    // Links neighbours from front to back: the first call joins the search field to the attach
    // button, the next joins that to the record button. The order matters, since each call moves
    // the second widget to just after the first. A new control belongs in the list above at its
    // place on screen.
    for (qsizetype index = 1; index < chain.size(); ++index)
        QWidget::setTabOrder(chain[index - 1], chain[index]);
}

// Centres the spinner and the box on the transcript. They are siblings of previewTextView in the
// same pane, so its geometry can be used directly as their coordinates; giving them another parent
// would break this.
void VoiceManagerViewController::placeProgressArea()
{
    const QRect preview = previewTextView->geometry();
    // Half the spinner's size is taken off the centre to get its top left corner. For a preview at
    // 16, 30 of 400 by 300 the centre is 215, 179, and the 16 by 16 spinner goes to 207, 171.
    transcriptionSpinner->move(preview.center() - QPoint(transcriptionSpinner->width() / 2, transcriptionSpinner->height() / 2));
    // 250 wide, narrower only where the preview is.
    const int width = qMin(downloadBoxWidth, preview.width());
    // The fixed width from the last call would clamp the resize below, so it is updated first. A
    // preview 180 wide gives a box of 180; once there is room again the box returns to 250.
    downloadProgressContainer->setFixedWidth(width);
    // As high as its lines need at that width (a wrapped label's height
    // follows its width, which the size hint alone does not know).
    downloadProgressContainer->resize(width, downloadProgressContainer->hasHeightForWidth()
                                                 ? downloadProgressContainer->heightForWidth(width)
                                                 : downloadProgressContainer->sizeHint().height());
    // Moved only after the resize, because the offset uses the new size. With the centre at 215,
    // 179, a box of 250 by 100 goes to 90, 129; the old height would leave it off centre whenever
    // the text has wrapped differently.
    downloadProgressContainer->move(preview.center() -
                                    QPoint(downloadProgressContainer->width() / 2, downloadProgressContainer->height() / 2));
}
