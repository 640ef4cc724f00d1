#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* kDefaultLampLayerId = "lamps-default";

struct DesignLayer {
    enum Kind : std::int32_t { Lamps = 0, ReferenceImage = 1 };

    std::string id;
    std::string name;
    std::int32_t kind = Lamps;
    bool visible = true;
    bool locked = false;
    std::string imageFormat; // ".png", ".jpg" or ".bmp"
    std::shared_ptr<const std::vector<unsigned char>> image;
    std::int32_t pixelWidth = 0;
    std::int32_t pixelHeight = 0;
    double x = 0.0;
    double y = 0.0;
    double scale = 1.0;
    double rotation = 0.0;
    double opacity = 1.0;

    // The layer every new project starts with.
    static DesignLayer defaultLampLayer();
    // Exists, holds lamps, is visible and is not locked.
    bool isEditableLampLayer() const { return kind == Lamps && visible && !locked; }

    struct PixelPoint {
        double u = 0.0;
        double v = 0.0;
    };
    // The image pixel under a canvas point, continuous from (0, 0) to (width, height); empty for
    // lamp layers, unusable placements and points outside the image.
    std::optional<PixelPoint> documentToPixel(double x, double y) const;
};

struct LayerSettings {
    std::vector<DesignLayer> layers{DesignLayer::defaultLampLayer()};
    std::string activeLampLayerId = kDefaultLampLayerId;
    bool showImagesInAnimation = false;
    bool includeImagesInVideo = false;
};

} // namespace orvane
