#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace orvane {

// Every workbench icon is painted in code on a transparent pixmap, once: later calls for the same
// icon share it. GUI thread only.

// An icon chosen by name (case-sensitive), in `color`; unknown names give a circled plus.
QIcon paintNamedIcon(const QString& name, const QColor& color);
// The icon of a numeric workbench action at a logical edge of `size` (32 for buttons, 40 for the
// animation editor); null for 0 and for unknown ids from 124 up.
QIcon paintToolIcon(int actionId, int size);
// Transport icons (play, pause, stop, previous, next, first, last); null for other ids.
QIcon paintPlaybackIcon(int actionId);
// The signed-out account picture.
QIcon paintAccountIcon();
// Three lines: the header's menu button.
QIcon paintMenuIcon();

} // namespace orvane
