/*
 * Holds one replaceable icon painter in a function-local static, built on first use, which the
 * setter swaps and each icon request reads afresh.
 */
#include "cloud/social/SocialIcons.h"

#include <QColor>

namespace orvane {

namespace {

SocialIconPainter& painter()
{
    static SocialIconPainter instance;
    return instance;
}

} // namespace

void setSocialIconPainter(SocialIconPainter paint) { painter() = std::move(paint); }

QIcon socialIcon(const QString& name, const QColor& colour)
{
    const SocialIconPainter& paint = painter();
    return paint ? paint(name, colour) : QIcon();
}

} // namespace orvane
