#pragma once

#include "model/Color.h"

#include <QImage>
#include <QJsonObject>
#include <QSize>
#include <QString>

#include <cstdint>
#include <vector>

namespace orvane {

// The design rectangle a palette video covers.
struct PaletteVideoBounds {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    friend bool operator==(const PaletteVideoBounds&, const PaletteVideoBounds&) = default;
};

// Every parameter of one palette video: coloured bands entering a grid laid over the design.
struct PaletteVideoRecipe {
    QString name = QStringLiteral("颜色板视频");
    std::int32_t direction = 0; // EffectDirection: 0 left, 1 right, 2 up, 3 down, 4 whole screen
    std::vector<Color> palette;
    std::int32_t columns = 1;
    std::int32_t rows = 1;
    std::int32_t frameCount = 300;
    std::int32_t step = 1;      // grid cells the bands advance per frame
    std::int32_t bandWidth = 1; // grid cells each palette colour spans
    QSize frameSize;            // invalid until chosen
    PaletteVideoBounds bounds;
    std::int32_t fps = 25;
    bool keepParameters = true; // write the preset file beside the video

    // Throws std::invalid_argument when the recipe cannot be rendered or encoded.
    void validate() const;

    friend bool operator==(const PaletteVideoRecipe&, const PaletteVideoRecipe&) = default;
};

// The band plan of a recipe, checked once; throws std::invalid_argument
// "Invalid RGB palette video parameters.".
class PaletteVideoBands {
public:
    explicit PaletteVideoBands(const PaletteVideoRecipe& recipe);

    // The colour of a cell on a frame; throws std::out_of_range outside the video or the grid.
    Color cellColor(std::uint64_t frameIndex, std::int64_t column, std::int64_t row) const;

    std::int32_t columns() const { return columns_; }
    std::int32_t rows() const { return rows_; }
    std::int32_t direction() const { return direction_; }

private:
    std::vector<Color> palette_;
    std::int32_t direction_;
    std::int32_t columns_;
    std::int32_t rows_;
    std::int32_t frameCount_;
    std::int32_t step_;
    std::int32_t bandWidth_;
};

// One frame as a 24-bit RGB image; an empty size means the recipe's frame size. Throws
// std::invalid_argument (recipe or size), std::runtime_error (memory) or std::out_of_range
// (frame index).
QImage renderPaletteVideoFrame(const PaletteVideoRecipe& recipe, std::uint64_t frameIndex, QSize size = QSize());

// The video's path followed by ".orvane-palette.json".
QString paletteVideoPresetPath(const QString& videoPath);

// Writes the recipe beside the video through a durable save; throws std::invalid_argument for an
// invalid recipe and std::runtime_error "Cannot save palette video parameters: %1".
void writePaletteVideoPreset(const PaletteVideoRecipe& recipe, const QString& videoPath);

// The recipe stored beside the video; throws std::runtime_error with the reader's texts and
// std::invalid_argument when the stored recipe is not usable.
PaletteVideoRecipe readPaletteVideoPreset(const QString& videoPath);

// A JSON number that is finite, integral and within [minimum, maximum]; else std::runtime_error
// "Invalid palette video field: <key>".
std::int32_t readPresetInt(const QJsonObject& object, const QString& key, std::int32_t minimum, std::int32_t maximum);

} // namespace orvane
