/*
 * Checks the palette video recipe, the frames rendered from it and the preset file stored beside a
 * video. A recipe describes a grid of columns and rows through which bands of palette colours
 * move; the frame number and output size then determine an image, and cells that no band has
 * reached are black. The preset tests write a recipe as JSON, read it back and then damage the
 * file in one way at a time. Error texts are collected through errorOf(), which gives an empty
 * string when nothing is thrown.
 */
#include "generation/PaletteVideo.h"

#include "support/ErrorText.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

constexpr Color kA{10, 20, 30, 255, 0};
constexpr Color kB{200, 100, 50, 255, 0};
constexpr Color kBlack{0, 0, 0, 255, 0};

// Gives a valid recipe for tests to alter. It has two colours and 12 frames, numbered 0 to 11, and
// leaves name, step and fps at their defaults. The width and height must be even to pass
// validate().
PaletteVideoRecipe recipe(std::int32_t direction, std::int32_t columns, std::int32_t rows, std::int32_t bandWidth,
                          QSize size = QSize(20, 10))
{
    PaletteVideoRecipe result;
    result.direction = direction;
    result.palette = {kA, kB};
    result.columns = columns;
    result.rows = rows;
    result.bandWidth = bandWidth;
    result.frameCount = 12;
    result.frameSize = size;
    result.bounds = {0.0, 0.0, 100.0, 50.0};
    return result;
}

Color pixel(const QImage& image, int x, int y)
{
    const QRgb value = image.pixel(x, y);
    return Color{static_cast<std::uint8_t>(qRed(value)), static_cast<std::uint8_t>(qGreen(value)),
                 static_cast<std::uint8_t>(qBlue(value)), 255, 0};
}

// The colour of each grid column along the first row of a frame.
std::vector<Color> columnsOf(const PaletteVideoRecipe& video, std::uint64_t frame)
{
    // With one pixel for each grid cell, pixel x is column x, whatever frame size the recipe has.
    const QImage image = renderPaletteVideoFrame(video, frame, QSize(video.columns, video.rows));
    std::vector<Color> colours;
    for (int x = 0; x < image.width(); ++x)
        colours.push_back(pixel(image, x, 0));
    return colours;
}

TEST(PaletteVideoRecipe, DefaultsAndChecks)
{
    const PaletteVideoRecipe defaults;
    EXPECT_EQ(defaults.name, QStringLiteral("颜色板视频"));
    EXPECT_EQ(defaults.frameCount, 300);
    EXPECT_EQ(defaults.fps, 25);
    EXPECT_FALSE(defaults.frameSize.isValid());
    EXPECT_TRUE(defaults.keepParameters);

    const std::string bands = "Invalid RGB palette video parameters.";
    const std::string frame = "Invalid palette video dimensions, bounds, name or FPS.";
    // Each case after the first changes one field of a valid recipe, and the text tells which
    // group of checks caught it. 8192 × 2048 = 16,777,216 pixels are still accepted; 2050 is even
    // too, so there the area is what fails.
    const struct {
        const char* what;
        std::function<void(PaletteVideoRecipe&)> change;
        std::string error;
    } cases[] = {
        {"valid", [](PaletteVideoRecipe&) {}, ""},
        {"direction 5", [](PaletteVideoRecipe& r) { r.direction = 5; }, bands},
        {"8193 columns", [](PaletteVideoRecipe& r) { r.columns = 8193; }, bands},
        {"step 0", [](PaletteVideoRecipe& r) { r.step = 0; }, bands},
        {"100001 frames", [](PaletteVideoRecipe& r) { r.frameCount = 100'001; }, bands},
        {"no palette", [](PaletteVideoRecipe& r) { r.palette.clear(); }, bands},
        {"white in palette", [](PaletteVideoRecipe& r) { r.palette[0].w = 1; }, bands},
        {"translucent palette", [](PaletteVideoRecipe& r) { r.palette[1].a = 254; }, bands},
        {"blank name", [](PaletteVideoRecipe& r) { r.name = QStringLiteral("  "); }, frame},
        {"121 characters", [](PaletteVideoRecipe& r) { r.name = QString(121, QLatin1Char('x')); }, frame},
        {"120 characters", [](PaletteVideoRecipe& r) { r.name = QString(120, QLatin1Char('x')); }, ""},
        {"fps 121", [](PaletteVideoRecipe& r) { r.fps = 121; }, frame},
        {"odd width", [](PaletteVideoRecipe& r) { r.frameSize = QSize(21, 10); }, frame},
        {"no size", [](PaletteVideoRecipe& r) { r.frameSize = QSize(); }, frame},
        {"8192 x 2048", [](PaletteVideoRecipe& r) { r.frameSize = QSize(8192, 2048); }, ""},
        {"8192 x 2050", [](PaletteVideoRecipe& r) { r.frameSize = QSize(8192, 2050); }, frame},
        {"zero-wide bounds", [](PaletteVideoRecipe& r) { r.bounds.width = 0.0; }, frame},
        {"NaN bounds", [](PaletteVideoRecipe& r) { r.bounds.x = std::nan(""); }, frame},
    };
    for (const auto& test : cases) {
        PaletteVideoRecipe changed = recipe(0, 4, 2, 1);
        test.change(changed);
        EXPECT_EQ(test::errorOf([&] { changed.validate(); }), test.error) << test.what;
    }
}

TEST(PaletteVideoRendering, BandsEnterFromTheEdgeAndStackInOrder)
{
    // Left, 10 columns, step 1, each colour two cells wide.
    const PaletteVideoRecipe left = recipe(0, 10, 1, 2, QSize(10, 2));
    // One cell enters at the right edge in each frame. The first two are kA and the next two kB,
    // so in frame 3 columns 9 and 8 hold kB, 7 and 6 hold kA, and 0 to 5 are still black.
    std::vector<Color> expected(10, kBlack);
    expected[9] = kA;
    EXPECT_EQ(columnsOf(left, 0), expected);
    expected[9] = expected[8] = kB;
    expected[7] = expected[6] = kA;
    EXPECT_EQ(columnsOf(left, 3), expected);

    // Right mirrors left.
    const std::vector<Color> rightFrame = columnsOf(recipe(1, 10, 1, 2, QSize(10, 2)), 3);
    EXPECT_EQ(std::vector<Color>(rightFrame.rbegin(), rightFrame.rend()), expected);

    // Whole screen, three frames a colour.
    PaletteVideoRecipe whole = recipe(4, 5, 3, 3);
    for (std::uint64_t frame = 0; frame < 7; ++frame) {
        const QImage image = renderPaletteVideoFrame(whole, frame);
        // frame / 3 picks the colour and wraps after two: frames 0 to 2 are kA, 3 to 5 are kB, and
        // 6 is kA again.
        const Color colour = frame < 3 || frame == 6 ? kA : kB;
        for (const QPoint at : {QPoint(0, 0), QPoint(19, 9), QPoint(7, 4)})
            EXPECT_EQ(pixel(image, at.x(), at.y()), colour) << frame;
    }

    // Down enters at the top row, two cells a frame with step 2; every row is one colour.
    PaletteVideoRecipe down = recipe(3, 2, 4, 1, QSize(4, 8));
    down.step = 2;
    const QImage frame0 = renderPaletteVideoFrame(down, 0);
    // Two cells have entered by frame 0. The later one, kB, sits at the edge and has pushed kA to
    // row 1. Each grid row is 8 / 4 = 2 pixels high, hence y / 2 below.
    const Color rows[] = {kB, kA, kBlack, kBlack};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(pixel(frame0, x, y), rows[y / 2]) << x << "," << y;
    // Up enters at the bottom.
    down.direction = 2;
    EXPECT_EQ(pixel(renderPaletteVideoFrame(down, 0), 0, 7), kB);
    EXPECT_EQ(pixel(renderPaletteVideoFrame(down, 0), 0, 0), kBlack);
}

TEST(PaletteVideoRendering, PreviewSizeSamplesTheSameCells)
{
    // Neither 37 nor 11 divides the image sizes used here, so cells differ in pixel size and a
    // difference in rounding can show.
    PaletteVideoRecipe video = recipe(0, 37, 11, 3, QSize(1920, 1080));
    video.palette = {kA, kB, Color{1, 2, 3, 255, 0}, Color{250, 0, 250, 255, 0}};
    video.direction = 2;
    // In frame 9 ten of the 11 rows are filled, so all four colours and one black row are visible.
    const QImage full = renderPaletteVideoFrame(video, 9);
    const QImage preview = renderPaletteVideoFrame(video, 9, QSize(420, 160));
    EXPECT_EQ(full.size(), QSize(1920, 1080));
    EXPECT_EQ(full.format(), QImage::Format_RGB888);
    ASSERT_EQ(preview.size(), QSize(420, 160));
    // A preview pixel shows its cell; the full frame shows the same cell where that cell begins.
    for (int y = 0; y < 160; y += 7)
        for (int x = 0; x < 420; x += 13) {
            // Rounds down to the cell under the preview pixel, while fullX and fullY round up to
            // the first full-frame pixel of that cell. For x = 13 the column is 481 / 420 = 1 and
            // fullX is 1956 / 37 = 52; 37 × 52 / 1920 is 1 again, but pixel 51 would still give 0.
            const int column = 37 * x / 420;
            const int row = 11 * y / 160;
            const int fullX = (column * 1920 + 36) / 37;
            const int fullY = (row * 1080 + 10) / 11;
            ASSERT_EQ(pixel(preview, x, y), pixel(full, fullX, fullY)) << x << "," << y;
        }
}

TEST(PaletteVideoRendering, RefusesFramesAndSizesOutside)
{
    const PaletteVideoRecipe video = recipe(0, 4, 2, 1);
    EXPECT_EQ(test::errorOf([&] { renderPaletteVideoFrame(video, 12); }),
              "Palette video frame or cell is out of range.");
    EXPECT_THROW(renderPaletteVideoFrame(video, 12), std::out_of_range);
    EXPECT_NO_THROW(renderPaletteVideoFrame(video, 11));
    // The first size is too wide. The second keeps to 8192 a side but has 16,785,408 pixels, 8192
    // more than the largest video frame accepted above.
    for (const QSize size : {QSize(8193, 2), QSize(8192, 2049)}) {
        EXPECT_EQ(test::errorOf([&] { renderPaletteVideoFrame(video, 0, size); }), "Invalid palette preview size.");
    }
    // Odd preview sizes are fine; only the video itself must be even.
    EXPECT_EQ(renderPaletteVideoFrame(video, 0, QSize(1, 1)).size(), QSize(1, 1));
    PaletteVideoRecipe broken = video;
    broken.palette.clear();
    // Rendering and the bands object both check the recipe themselves, so a caller that skipped
    // validate() still gets an exception.
    EXPECT_THROW(renderPaletteVideoFrame(broken, 0), std::invalid_argument);
    EXPECT_THROW(PaletteVideoBands{broken}, std::invalid_argument);
}

class PaletteVideoPreset : public ::testing::Test {
protected:
    QString video() const { return dir.filePath(QStringLiteral("bands.mp4")); }
    // Starts from what the writer really produces, so a reader test changes one thing in a file
    // that is otherwise accepted.
    QJsonObject validObject()
    {
        writePaletteVideoPreset(stored, video());
        return QJsonDocument::fromJson(test::readAll(paletteVideoPresetPath(video()))).object();
    }
    void writePreset(const QByteArray& bytes) { test::writeAll(paletteVideoPresetPath(video()), bytes); }

    QTemporaryDir dir;
    // Chosen so that a lost field is noticed: frame count and fps differ from the defaults, the
    // name has non-ASCII characters, 1e-3 has no exact binary form, and keepParameters is false
    // although the reader returns true.
    PaletteVideoRecipe stored = [] {
        PaletteVideoRecipe r = recipe(2, 40, 30, 3, QSize(640, 360));
        r.name = QStringLiteral("测试 bands");
        r.palette.push_back(Color{0, 255, 7, 255, 0});
        r.frameCount = 120;
        r.step = 2;
        r.fps = 30;
        r.bounds = {-12.5, 3.25, 100.125, 1e-3};
        r.keepParameters = false;
        return r;
    }();
};

TEST_F(PaletteVideoPreset, WrittenBesideTheVideoAndReadBackEqual)
{
    EXPECT_EQ(paletteVideoPresetPath(QStringLiteral("/m/a.mp4")), QStringLiteral("/m/a.mp4.orvane-palette.json"));
    writePaletteVideoPreset(stored, video());
    const QByteArray bytes = test::readAll(paletteVideoPresetPath(video()));
    EXPECT_FALSE(bytes.contains('\n')) << "compact JSON";
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(object.value(QStringLiteral("format")).toString(), QStringLiteral("orvane-palette-video"));
    EXPECT_EQ(object.value(QStringLiteral("version")).toInt(), 1);
    // The third colour is stored as three numbers. Alpha and white are left out, which loses
    // nothing because validate() refuses translucent colours and white.
    EXPECT_EQ(object.value(QStringLiteral("palette")).toArray().at(2).toArray(), (QJsonArray{0, 255, 7}));
    EXPECT_EQ(object.value(QStringLiteral("width")).toInt(), 640);

    PaletteVideoRecipe expected = stored;
    expected.keepParameters = true; // never stored: a video with a preset keeps its parameters
    EXPECT_EQ(readPaletteVideoPreset(video()), expected);

    // Writing again replaces the preset; an invalid recipe writes nothing.
    PaletteVideoRecipe invalid = stored;
    // fps 0 fails before the file is touched: the bytes stay the same, and no second file, hidden
    // ones included, is in the folder.
    invalid.fps = 0;
    EXPECT_THROW(writePaletteVideoPreset(invalid, video()), std::invalid_argument);
    EXPECT_EQ(test::readAll(paletteVideoPresetPath(video())), bytes);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    const std::string error = test::errorOf(
        [&] { writePaletteVideoPreset(stored, dir.filePath(QStringLiteral("missing/folder/v.mp4"))); });
    EXPECT_EQ(error.rfind("Cannot save palette video parameters: ", 0), 0u) << error;
}

TEST_F(PaletteVideoPreset, ReaderRefusesWithItsTexts)
{
    const QJsonObject valid = validObject();
    // An undefined value takes the key out, which is how the missing-field cases are made.
    const auto with = [&](const char* key, const QJsonValue& value) {
        QJsonObject object = valid;
        if (value.isUndefined())
            object.remove(QString::fromLatin1(key));
        else
            object.insert(QString::fromLatin1(key), value);
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    const std::string unreadable = "无法读取此视频的颜色板生成参数。";
    QByteArray tooLarge = with("name", QStringLiteral("x"));
    // JSON allows white space at the end, so the padding changes the size alone: 262,145 bytes are
    // refused and, one byte shorter, 262,144 are read.
    tooLarge.append(QByteArray(262'145 - tooLarge.size(), ' '));
    QByteArray largest = tooLarge;
    largest.chop(1);
    // The texts show how far the reader got: size, JSON syntax, format, single fields, then the
    // recipe as a whole. Height 8194 fails as a field, while width 3 is within range and fails for
    // being odd. A missing name or palette gives the same texts as validate().
    const struct {
        const char* what;
        QByteArray bytes;
        std::string error;
    } cases[] = {
        {"largest", largest, ""},
        {"262,145 bytes", tooLarge, unreadable},
        {"empty", QByteArray(), unreadable},
        {"not JSON", "{\"format\":", "颜色板参数文件损坏。"},
        {"an array", "[1]", "颜色板参数文件损坏。"},
        {"other format", with("format", QStringLiteral("palette")), "不支持此颜色板参数版本。"},
        {"no format", with("format", QJsonValue::Undefined), "不支持此颜色板参数版本。"},
        {"version 2", with("version", 2), "Invalid palette video field: version"},
        {"columns 1.5", with("columns", 1.5), "Invalid palette video field: columns"},
        {"rows as text", with("rows", QStringLiteral("3")), "Invalid palette video field: rows"},
        {"fps missing", with("fps", QJsonValue::Undefined), "Invalid palette video field: fps"},
        {"height 8194", with("height", 8194), "Invalid palette video field: height"},
        {"odd width", with("width", 3), "Invalid palette video dimensions, bounds, name or FPS."},
        {"fractional channel", with("palette", QJsonArray{QJsonArray{255, 0, 0.5}}), "颜色板RGB值无效。"},
        {"channel 256", with("palette", QJsonArray{QJsonArray{256, 0, 0}}), "颜色板RGB值无效。"},
        {"two channels", with("palette", QJsonArray{QJsonArray{255, 0}}), "颜色板RGB格式无效。"},
        {"no palette", with("palette", QJsonValue::Undefined), "Invalid RGB palette video parameters."},
        {"three bounds", with("bounds", QJsonArray{0, 0, 1}), "颜色板设计边界无效。"},
        {"text bound", with("bounds", QJsonArray{0, 0, 1, QStringLiteral("1")}), "颜色板设计边界无效。"},
        {"no name", with("name", QJsonValue::Undefined), "Invalid palette video dimensions, bounds, name or FPS."},
    };
    for (const auto& test : cases) {
        writePreset(test.bytes);
        EXPECT_EQ(test::errorOf([&] { readPaletteVideoPreset(video()); }), test.error) << test.what;
    }
    EXPECT_EQ(test::errorOf([&] { readPaletteVideoPreset(dir.filePath(QStringLiteral("none.mp4"))); }), unreadable);

    // JSON numbers are held as doubles. 8192.0 is whole and equal to the upper limit, so it is
    // accepted, whereas infinity has to be refused before a conversion to int, which would be
    // undefined.
    EXPECT_EQ(readPresetInt(QJsonObject{{QStringLiteral("n"), 8192.0}}, QStringLiteral("n"), 1, 8192), 8192);
    EXPECT_THROW(readPresetInt(QJsonObject{{QStringLiteral("n"), std::numeric_limits<double>::infinity()}},
                               QStringLiteral("n"), 1, 8192),
                 std::runtime_error);
}

} // namespace
} // namespace orvane
