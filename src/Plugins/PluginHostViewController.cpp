/*
 * Builds the tab's page: it keeps the id and manifest and sets a white background.
 */
#include "PluginHostViewController.h"

#include "MainWindow/PageLook.h"

PluginHostViewController::PluginHostViewController(const QString& pluginId, const PluginManifest& manifest,
                                                   QWidget* parent)
    : QWidget(parent), m_pluginId(pluginId), m_manifest(manifest)
{
    PageLook::setWhiteBackground(this);
}
