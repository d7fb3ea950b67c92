#include "VoiceLibrary/VoiceTableView.h"

VoiceTableView::VoiceTableView(QWidget* parent) : FavoritesTableView(parent)
{
    connect(this, &FavoritesTableView::spacebarPressed, this, [this] {
        if (voiceViewController && handleSpacebarToggle)
            handleSpacebarToggle();
    });
}
