/*
 * Turns a recipe of palette colours, grid size and speed into frames of coloured bands crossing a
 * grid, and keeps that recipe as a JSON preset beside the video. Rendering validates the recipe,
 * builds a PaletteVideoBands from it and asks that plan for cell colours, so a frame depends on
 * nothing but the recipe, the frame index and the size. Writing validates before it opens the
 * preset file; reading checks the fields one by one and then runs the same validation, which
 * covers the limits that span several fields.
 */
#include "generation/PaletteVideo.h"

#include "model/ProjectLimits.h"
#include "model/UserFiles.h"
#include "storage/DurableFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace orvane {

namespace {

constexpr const char* kInvalidBands = "Invalid RGB palette video parameters.";
constexpr const char* kInvalidFrameOrCell = "Palette video frame or cell is out of range.";
constexpr const char* kPresetFormat = "orvane-palette-video";

[[noreturn]] void fail(const char* utf8)
{
    throw std::runtime_error(utf8);
}

// Takes 64-bit values so that int, int32 and int64 callers compare without narrowing; both ends
// are included.
bool inRange(std::int64_t value, std::int64_t low, std::int64_t high)
{
    return value >= low && value <= high;
}

bool bandsValid(std::int32_t direction, const std::vector<Color>& palette, std::int32_t columns, std::int32_t rows,
                std::int32_t frameCount, std::int32_t step, std::int32_t bandWidth)
{
    if (!inRange(direction, 0, 4) || !inRange(columns, 1, kMaxEffectGridSide) || !inRange(rows, 1, kMaxEffectGridSide)
        || !inRange(step, 1, kMaxEffectGridSide) || !inRange(bandWidth, 1, kMaxEffectGridSide)
        || !inRange(frameCount, 1, kMaxPaletteVideoFrames) || palette.empty() || palette.size() > kMaxPaletteColors)
        return false;
    // The preset stores only r, g and b, and the reader restores a = 255 and w = 0, so a colour
    // with other values would not survive a save and reload.
    for (const Color& color : palette)
        if (color.a != 255 || color.w != 0)
            return false;
    return true;
}

bool frameSizeValid(QSize size)
{
    // Each side must be even and at least 2: 1080 passes, 1081 and 0 do not. The area is then
    // computed in 64 bits before it is compared.
    const auto side = [](int value) { return value > 1 && value <= kMaxPaletteVideoSide && value % 2 == 0; };
    return side(size.width()) && side(size.height())
           && std::int64_t{size.width()} * size.height() <= kMaxPaletteVideoPixels;
}

} // namespace

void PaletteVideoRecipe::validate() const
{
    // Band parameters come first, so a recipe wrong in both groups reports the band message.
    if (!bandsValid(direction, palette, columns, rows, frameCount, step, bandWidth))
        throw std::invalid_argument(kInvalidBands);
    // The finite test is needed besides the sign test, because an infinite width is also greater
    // than zero.
    const bool boundsValid = std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width)
                             && std::isfinite(bounds.height) && bounds.width > 0.0 && bounds.height > 0.0;
    // Trimming serves only the blank test; the length limit counts the name as it stands, spaces
    // included.
    if (name.trimmed().isEmpty() || name.size() > kMaxPaletteVideoNameLength || !inRange(fps, 1, kMaxPaletteVideoFps)
        || !frameSizeValid(frameSize) || !boundsValid)
        throw std::invalid_argument("Invalid palette video dimensions, bounds, name or FPS.");
}

PaletteVideoBands::PaletteVideoBands(const PaletteVideoRecipe& recipe)
    : palette_(recipe.palette), direction_(recipe.direction), columns_(recipe.columns), rows_(recipe.rows),
      frameCount_(recipe.frameCount), step_(recipe.step), bandWidth_(recipe.bandWidth)
{
    // Only the band parameters are checked here, so a plan can be built from a recipe whose name,
    // frame size or bounds are not set yet.
    if (!bandsValid(direction_, palette_, columns_, rows_, frameCount_, step_, bandWidth_))
        throw std::invalid_argument(kInvalidBands);
}

// A cell's colour follows from its distance to the edge where the bands enter and from how far
// they have advanced by this frame. No state is kept between calls, so frames can be asked for in
// any order.
Color PaletteVideoBands::cellColor(std::uint64_t frameIndex, std::int64_t column, std::int64_t row) const
{
    // The cast cannot wrap, since the constructor refuses a frame count below 1.
    if (frameIndex >= static_cast<std::uint64_t>(frameCount_) || !inRange(column, 0, columns_ - 1)
        || !inRange(row, 0, rows_ - 1))
        throw std::out_of_range(kInvalidFrameOrCell);
    std::int64_t distance = 0;
    // Distance counts cells from the entry edge: direction 0 enters at the right and moves left, 2
    // enters at the bottom and moves up. Direction 4 keeps distance 0, so all cells change
    // together.
    switch (direction_) {
    case 0: distance = columns_ - 1 - column; break;
    case 1: distance = column; break;
    case 2: distance = rows_ - 1 - row; break;
    case 3: distance = row; break;
    default: break;
    }
    // The +1 makes frame 0 already show the first step of colour instead of a black picture.
    const std::int64_t reach = (static_cast<std::int64_t>(frameIndex) + 1) * step_;
    // The front has not reached this cell yet. With direction 4 this cannot happen, as reach is at
    // least 1.
    if (reach <= distance)
        return opaqueBlack();
    // With step 2, bandWidth 3 and direction 1, frame 4 has reach 10; column 1 gives (10 - 1 - 1)
    // / 3 = 2, which is palette entry 0 when there are two colours. The test above keeps the
    // numerator from going negative.
    const auto band = static_cast<std::size_t>((reach - distance - 1) / bandWidth_);
    return palette_[band % palette_.size()];
}

QImage renderPaletteVideoFrame(const PaletteVideoRecipe& recipe, std::uint64_t frameIndex, QSize size)
{
    recipe.validate();
    // QSize counts as empty when either side is zero or less, so a half-filled size also falls
    // back to the recipe's.
    if (size.isEmpty())
        size = recipe.frameSize;
    // A preview may have odd sides or a side of 1, which the recipe's own frame size may not; only
    // the upper limits are shared.
    if (!inRange(size.width(), 1, kMaxPaletteVideoSide) || !inRange(size.height(), 1, kMaxPaletteVideoSide)
        || std::int64_t{size.width()} * size.height() > kMaxPaletteVideoPixels)
        throw std::invalid_argument("Invalid palette preview size.");
    const PaletteVideoBands bands(recipe);
    QImage image(size, QImage::Format_RGB888);
    if (image.isNull())
        fail("Cannot allocate palette video frame.");

    const std::int64_t width = size.width();
    const std::int64_t height = size.height();
    const auto paint = [](uchar* pixel, const Color& color) {
        pixel[0] = color.r;
        pixel[1] = color.g;
        pixel[2] = color.b;
    };
    // Direction 4 counts as horizontal too, because its colour does not depend on the row.
    const bool horizontal = bands.direction() != 2 && bands.direction() != 3;
    if (horizontal) {
        // Bands move along x (or the whole picture changes): one row holds the whole frame.
        uchar* first = image.scanLine(0);
        // Integer scaling maps pixels to cells: 10 columns over 25 pixels put x = 3 in column 1
        // and x = 24 in column 9. The result stays below columns() because x is below width. With
        // fewer pixels than columns some cells are skipped.
        for (std::int64_t x = 0; x < width; ++x)
            paint(first + 3 * x, bands.cellColor(frameIndex, bands.columns() * x / width, 0));
        // Scan lines are padded to a multiple of 4 bytes, so only the pixel bytes are copied: 15
        // of 16 for a width of 5.
        const auto rowBytes = static_cast<std::size_t>(3 * width);
        for (int y = 1; y < size.height(); ++y)
            std::memcpy(image.scanLine(y), first, rowBytes);
        return image;
    }
    for (std::int64_t y = 0; y < height; ++y) {
        uchar* line = image.scanLine(static_cast<int>(y));
        // The row sets the colour here; the column passed below only has to be within the grid.
        const std::int64_t row = bands.rows() * y / height;
        for (std::int64_t x = 0; x < width; ++x)
            paint(line + 3 * x, bands.cellColor(frameIndex, bands.columns() * x / width, row));
    }
    return image;
}

// The suffix follows the full file name, so clip.mp4 and clip.avi in one folder keep separate
// presets.
QString paletteVideoPresetPath(const QString& videoPath)
{
    return videoPath + QStringLiteral(".orvane-palette.json");
}

void writePaletteVideoPreset(const PaletteVideoRecipe& recipe, const QString& videoPath)
{
    // Runs before the file is opened, so an invalid recipe cannot replace an existing preset.
    recipe.validate();
    QJsonArray palette;
    for (const Color& color : recipe.palette)
        palette.append(QJsonArray{int{color.r}, int{color.g}, int{color.b}});
    // keepParameters is not stored; a recipe read back has its default, true.
    const QJsonObject object{
        {QStringLiteral("format"), QString::fromLatin1(kPresetFormat)},
        {QStringLiteral("version"), 1},
        {QStringLiteral("name"), recipe.name},
        {QStringLiteral("direction"), recipe.direction},
        {QStringLiteral("columns"), recipe.columns},
        {QStringLiteral("rows"), recipe.rows},
        {QStringLiteral("frameCount"), recipe.frameCount},
        {QStringLiteral("step"), recipe.step},
        {QStringLiteral("bandWidth"), recipe.bandWidth},
        {QStringLiteral("fps"), recipe.fps},
        {QStringLiteral("width"), recipe.frameSize.width()},
        {QStringLiteral("height"), recipe.frameSize.height()},
        {QStringLiteral("palette"), palette},
        {QStringLiteral("bounds"),
         QJsonArray{recipe.bounds.x, recipe.bounds.y, recipe.bounds.width, recipe.bounds.height}},
    };
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    DurableFile file(paletteVideoPresetPath(videoPath));
    // Throws, so a failed step leaves the function and the later ones, commit above all, do not
    // run.
    const auto failed = [&file] {
        throw std::runtime_error(("Cannot save palette video parameters: " + file.errorString()).toStdString());
    };
    if (!file.open(QIODevice::WriteOnly))
        failed();
    // A short write counts as a failure, or a truncated preset could be committed.
    if (file.write(bytes) != bytes.size())
        failed();
    if (!file.commit())
        failed();
}

std::int32_t readPresetInt(const QJsonObject& object, const QString& key, std::int32_t minimum, std::int32_t maximum)
{
    const QJsonValue value = object.value(key);
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number) || std::trunc(number) != number || number < minimum
        || number > maximum)
        throw std::runtime_error(("Invalid palette video field: " + key).toStdString());
    return static_cast<std::int32_t>(number);
}

PaletteVideoRecipe readPaletteVideoPreset(const QString& videoPath)
{
    QFile file;
    QByteArray bytes;
    // An empty file is refused here with the same message as one that cannot be opened.
    if (!openUserFile(file, paletteVideoPresetPath(videoPath)) || !readAtMost(file, kMaxPaletteVideoPresetBytes, bytes)
        || bytes.isEmpty() || bytes.size() > kMaxPaletteVideoPresetBytes)
        fail("无法读取此视频的颜色板生成参数。");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        fail("颜色板参数文件损坏。");
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("format")).toString() != QLatin1String(kPresetFormat))
        fail("不支持此颜色板参数版本。");
    // Only the check matters, so the result is dropped: any version but 1 throws.
    readPresetInt(object, QStringLiteral("version"), 1, 1);

    PaletteVideoRecipe recipe;
    // A missing or non-text name becomes empty, replacing the default, and is refused by validate
    // below.
    recipe.name = object.value(QStringLiteral("name")).toString();
    recipe.direction = readPresetInt(object, QStringLiteral("direction"), 0, 4);
    recipe.columns = readPresetInt(object, QStringLiteral("columns"), 1, kMaxEffectGridSide);
    recipe.rows = readPresetInt(object, QStringLiteral("rows"), 1, kMaxEffectGridSide);
    recipe.frameCount = readPresetInt(object, QStringLiteral("frameCount"), 1, kMaxPaletteVideoFrames);
    recipe.step = readPresetInt(object, QStringLiteral("step"), 1, kMaxEffectGridSide);
    recipe.bandWidth = readPresetInt(object, QStringLiteral("bandWidth"), 1, kMaxEffectGridSide);
    recipe.fps = readPresetInt(object, QStringLiteral("fps"), 1, kMaxPaletteVideoFps);
    // Only the range is checked here; even sides and the pixel area are left to validate.
    const std::int32_t width = readPresetInt(object, QStringLiteral("width"), 2, kMaxPaletteVideoSide);
    const std::int32_t height = readPresetInt(object, QStringLiteral("height"), 2, kMaxPaletteVideoSide);
    recipe.frameSize = QSize(width, height);

    // A missing palette reads as an empty array, so the loop does not run and validate refuses the
    // empty palette.
    for (const QJsonValue entry : object.value(QStringLiteral("palette")).toArray()) {
        const QJsonArray channels = entry.toArray();
        if (!entry.isArray() || channels.size() != 3)
            fail("颜色板RGB格式无效。");
        std::uint8_t rgb[3] = {};
        for (qsizetype i = 0; i < 3; ++i) {
            const QJsonValue channel = channels.at(i);
            const double number = channel.toDouble();
            if (!channel.isDouble() || std::trunc(number) != number || number < 0.0 || number > 255.0)
                fail("颜色板RGB值无效。");
            rgb[i] = static_cast<std::uint8_t>(number);
        }
        recipe.palette.push_back(Color{rgb[0], rgb[1], rgb[2], 255, 0});
    }

    const QJsonValue boundsValue = object.value(QStringLiteral("bounds"));
    const QJsonArray bounds = boundsValue.toArray();
    if (!boundsValue.isArray() || bounds.size() != 4)
        fail("颜色板设计边界无效。");
    // Without the type check a text entry would silently read as 0, a valid x or y.
    for (const QJsonValue value : bounds)
        if (!value.isDouble())
            fail("颜色板设计边界无效。");
    recipe.bounds = {bounds.at(0).toDouble(), bounds.at(1).toDouble(), bounds.at(2).toDouble(), bounds.at(3).toDouble()};

    // Catches what single fields cannot show, such as too many colours, odd sides or bounds
    // without area. It throws std::invalid_argument, unlike the field checks above.
    recipe.validate();
    return recipe;
}

} // namespace orvane
