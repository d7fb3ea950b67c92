/*
 * Builds the plug-in listing as JSON, giving built-in and installed plug-ins the same four keys so
 * that a reader can treat them alike. The built-in part is a constant shared by all callers, and
 * each listing starts from it and adds the installed manifests.
 */
#include "PluginList.h"

#include "Plugins/PluginManifest.h"

namespace {

QJsonObject builtin(const QString& id, const QString& name, const QStringList& exports)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("type"), QStringLiteral("builtin")},
            {QStringLiteral("exports"), QJsonArray::fromStringList(exports)}};
}

} // namespace

const QJsonArray& PluginList::builtinPlugins()
{
    // Built on the first call only; C++ guarantees that this initialisation runs once even when
    // threads race for it.
    static const QJsonArray plugins = {
        builtin(QStringLiteral("clipboard"), QStringLiteral("Clipboard"),
                {QStringLiteral("list"), QStringLiteral("getContent"), QStringLiteral("count"), QStringLiteral("search"),
                 QStringLiteral("add"), QStringLiteral("addImage"), QStringLiteral("copy"),
                 QStringLiteral("toggleFavorite"), QStringLiteral("delete")}),
        builtin(QStringLiteral("images"), QStringLiteral("Images"),
                {QStringLiteral("list"), QStringLiteral("thumbnail"), QStringLiteral("getData"), QStringLiteral("count"),
                 QStringLiteral("save")}),
        builtin(QStringLiteral("voice"), QStringLiteral("Voice"), {QStringLiteral("list"), QStringLiteral("get")}),
        builtin(QStringLiteral("settings"), QStringLiteral("Settings"), {QStringLiteral("get"), QStringLiteral("getAll")}),
    };
    return plugins;
}

QJsonObject PluginList::entry(const PluginManifest& manifest)
{
    // A manifest without an export list gives an empty array, so the key is there in either case.
    return {{QStringLiteral("id"), manifest.id},
            {QStringLiteral("name"), manifest.name},
            {QStringLiteral("type"), QStringLiteral("webview")},
            {QStringLiteral("exports"), QJsonArray::fromStringList(manifest.exports.value_or(QStringList()))}};
}

QJsonArray PluginList::list(const QList<PluginManifest>& installed)
{
    // A copy by value: the first append detaches it, so the shared constant keeps its four
    // entries. Two manifests give six entries, in the order received, and equal ids are not
    // merged.
    QJsonArray all = builtinPlugins();
    for (const PluginManifest& manifest : installed)
        all.append(entry(manifest));
    return all;
}
