/*
 * Builds a strip of real tab buttons whose host is the widget itself, so a button's request to
 * select, move or restyle ends up in a list or a counter that a test can read. Nothing is carried
 * out: after a recorded move the buttons keep their order and their tabIndex.
 */
#pragma once

#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/TabBarScrollView.h"
#include "MainWindow/TabBarStackView.h"
#include "MainWindow/TabButtonHost.h"

#include <QVBoxLayout>
#include <QWidget>

#include <optional>

// A strip of tab buttons in a host that records what the buttons ask of it.
class TabStripHost : public QWidget, public TabButtonHost {
public:
    explicit TabStripHost(const QStringList& titles = {"Clipboard", "Screenshots", "Voice", "+"})
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll = new TabBarScrollView);
        scroll->setFixedHeight(39);
        for (int i = 0; i < titles.size(); ++i) {
            auto* button = new DraggableTabButton;
            button->setText(titles[i]);
            button->tabIndex = i;
            // The default titles come to 3 * 120 + 40 = 400 px, less than the 600 px given below.
            button->setFixedWidth(titles[i] == "+" ? 40 : 120);
            button->setTabController(this);
            buttons.append(button);
            scroll->stackView()->insertButton(i, button);
        }
        resize(600, 39);
    }

    // Once `lent` is set it wins, even when it holds an empty list.
    QList<DraggableTabButton*> tabButtonList() const override { return lent.value_or(buttons); }
    void selectTab(int index) override { selected.append(index); }
    void moveTab(int from, int to) override { moved.append({from, to}); }
    void updateTabButtonStyles() override { ++restyles; }

    TabBarScrollView* scroll = nullptr;
    QList<DraggableTabButton*> buttons;
    std::optional<QList<DraggableTabButton*>> lent; // another strip's buttons, for a host without its own
    QList<int> selected;
    QList<QPair<int, int>> moved;
    int restyles = 0;
};

