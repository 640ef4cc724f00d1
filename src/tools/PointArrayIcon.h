#pragma once

#include <QIcon>

namespace orvane {

// The icon of an array kind: 0 rectangular, 1 along a path, anything else polar.
QIcon makePointArrayIcon(int kind);

} // namespace orvane
