/*
 * Builds the starting lamp layer, visible and unlocked by field defaults.
 */
#include "model/LayerSettings.h"

namespace orvane {

DesignLayer DesignLayer::defaultLampLayer()
{
    DesignLayer layer;
    layer.id = kDefaultLampLayerId;
    layer.name = "布灯层 1";
    return layer;
}

} // namespace orvane
