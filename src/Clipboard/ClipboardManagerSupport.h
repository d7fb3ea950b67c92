#pragma once

// Small helpers shared by the source files of ClipboardManager.

#include <QJsonObject>
#include <QString>
#include <exception>

namespace ClipboardManagerSupport {

inline const QString favoritesUpdatedNotification = QStringLiteral("FavoritesUpdated");

// An error as the log shows it: a database error's description, else what().
QString describe(const std::exception& error);

QString compactJSON(const QJsonObject& object);

} // namespace ClipboardManagerSupport
