#pragma once

#include <QIcon>
#include <QString>

#include <functional>

class QColor;

namespace orvane {

using SocialIconPainter = std::function<QIcon(const QString& name, const QColor& colour)>;

// The line icons of the social pages are drawn by the workbench's painter, which lives above this
// folder; the program hands it over at start. Unset (the default), buttons show text only.
void setSocialIconPainter(SocialIconPainter painter);
// The named icon in `colour`; a null icon while no painter is set.
QIcon socialIcon(const QString& name, const QColor& colour);

} // namespace orvane
