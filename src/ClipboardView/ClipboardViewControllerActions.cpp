// The preview's Share and the services sharing runs through.

#include "ClipboardView/ClipboardViewController.h"

#include "ClipboardView/ClipboardPreviewPane.h"
#include "Kit/ClipboardSharing.h"

#include <QPushButton>

void ClipboardViewController::toolbarShareClicked()
{
    m_sharing->toolbarShare(previewPane->currentItem(), toolbarShareButton);
}

// Builds a new sharing object that takes over the provider, then puts it in place of the old one;
// preview and row shares both use it afterwards.
void ClipboardViewController::setShareServiceProvider(std::unique_ptr<ShareServiceProvider> provider)
{
    m_sharing = std::make_unique<ClipboardSharing>(std::move(provider));
}
