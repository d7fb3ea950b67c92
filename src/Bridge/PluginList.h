#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

struct PluginManifest;

// What plugins.list answers: the built-in plug-ins, then one entry per
// installed manifest, each {"id", "name", "type", "exports"}.
class PluginList {
public:
    // clipboard, images, voice and settings, with the methods each offers.
    static const QJsonArray& builtinPlugins();
    static QJsonObject entry(const PluginManifest& manifest);
    static QJsonArray list(const QList<PluginManifest>& installed);
};
