/*
 * Checks the grid built from lamp positions and the frames generated on it for a press, which is a
 * direction, palette, frame count and channel laid over the presses in its history. Most frame
 * tests use lamps at pitch 1, so one lamp is one cell and expected pictures can be written out by
 * hand. A broader test compares the generator with traceEffectCellColor, which works out a single
 * cell from the same request. The remaining tests cover spooling to a frame store, cancelling, and
 * the refusal texts with their limits.
 */
#include "generation/EffectGeneration.h"

#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace orvane {
namespace {

using test::documentWith;
using test::lamp;

// Alpha is fixed at 255 because the generator refuses palettes with any other value; w is the
// separate white channel.
Color rgbw(int r, int g, int b, int w = 0)
{
    return Color{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), 255,
                 static_cast<std::uint8_t>(w)};
}

const Color kBlack = rgbw(0, 0, 0);
// Each palette colour has its own white value, so white taken from the wrong palette entry shows
// up in a comparison.
const Color P0 = rgbw(255, 0, 0, 1);
const Color P1 = rgbw(0, 255, 0, 2);
const Color P2 = rgbw(0, 0, 255, 3);

// Lamps at the given positions on one line, with the canvas lamp spacing.
ProjectDocument lampsAt(const std::vector<std::pair<double, double>>& positions, double spacing = 1.0)
{
    // The line starts empty and gets ids from 1 in the order of the positions. Frame colours come
    // in that same order, which the expected lists below rely on.
    LightGraph graph = test::line(1, 1, 0);
    std::uint64_t id = 1;
    for (const auto& [x, y] : positions)
        graph.points.push_back(lamp(id++, x, y));
    ProjectDocument document = documentWith({graph});
    document.spacing = spacing;
    return document;
}

// A grid of rows × columns lamps at pitch 1, row by row.
ProjectDocument lampGrid(int rows, int columns)
{
    std::vector<std::pair<double, double>> positions;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            positions.emplace_back(c, r);
    return lampsAt(positions);
}

// Channel, history, duration and target effect keep the defaults of EffectRequest; tests that need
// others set them afterwards.
EffectRequest press(EffectDirection direction, std::vector<Color> palette, int frames, int rows, int columns)
{
    EffectRequest request;
    request.direction = direction;
    request.palette = std::move(palette);
    request.frameCount = frames;
    request.rows = rows;
    request.columns = columns;
    return request;
}

// Turns a request into the entry a later request carries in its history. The request's own history
// is not part of it, so a chain of presses has to be listed in full.
EffectPress asPress(const EffectRequest& request)
{
    return EffectPress{request.direction, request.palette, request.frameCount, request.channel, request.rows,
                       request.columns};
}

// Goes through payload.colors(), so frames held in memory and frames in a store are compared the
// same way.
std::vector<ColorList> colorsOf(const GeneratedFrames& generated)
{
    std::vector<ColorList> frames;
    for (const AnimationFrame& frame : generated.frames)
        frames.push_back(*frame.payload.colors());
    return frames;
}

TEST(EffectGrid, CellsFollowTheLampSpacing)
{
    // Spacing 10 with lamps 10 apart: one column per lamp, the first centred in column 0.
    const EffectGrid spaced = buildEffectGrid(lampsAt({{3, 7}, {13, 7}, {23, 7}}, 10.0));
    EXPECT_EQ(spaced.columns, 3);
    EXPECT_EQ(spaced.rows, 1);
    // The origin is the first lamp's own x, and half a spacing is added before dividing. Lamp 13
    // gives (13 - 3 + 5) / 10 = 1.5, which is column 1.
    EXPECT_DOUBLE_EQ(spaced.originX, 3.0);
    EXPECT_DOUBLE_EQ(spaced.halfSpacing, 5.0);
    EXPECT_DOUBLE_EQ(spaced.cellSize, 10.0);
    EXPECT_EQ(spaced.halvings, 0);

    // A spacing below 1 counts as 1.
    const EffectGrid small = buildEffectGrid(lampsAt({{0, 0}, {1, 0}}, 0.25));
    EXPECT_DOUBLE_EQ(small.cellSize, 1.0);
    EXPECT_EQ(small.columns, 2);

    // Lamps on top of each other count once; lamps within 5 % of the spacing share a cell.
    const EffectGrid shared = buildEffectGrid(lampsAt({{0, 0}, {0, 0}, {0.3, 0.2}, {10, 0}}, 10.0));
    // 5 % of spacing 10 is 0.5, and (0.3, 0.2) lies about 0.36 from the first lamp, so nothing has
    // to be halved.
    EXPECT_EQ(shared.halvings, 0);
    EXPECT_EQ(shared.columns, 2);

    // Farther ones halve the cells until they part.
    const EffectGrid halved = buildEffectGrid(lampsAt({{0, 0}, {1, 0}}, 10.0));
    // Sizes go 10, 5, 2.5, 1.25, 0.625. At 1.25 the lamps give 5 / 1.25 = 4 and 6 / 1.25 = 4.8,
    // still both column 4. At 0.625 they give 8 and 9.6, so columns 8 and 9.
    EXPECT_EQ(halved.halvings, 4);
    EXPECT_DOUBLE_EQ(halved.cellSize, 0.625);
    // The offset stays half of the original spacing and does not shrink with the cells, which is
    // why the first lamp lands in cell 8 and not in cell 0.
    EXPECT_DOUBLE_EQ(halved.halfSpacing, 5.0);
    const std::vector<std::uint64_t> cells = mapLampsToEffectCells(lampsAt({{0, 0}, {1, 0}}, 10.0), halved);
    // The column is in the upper 32 bits and the row in the lower: only the upper half differs
    // between these two lamps, which differ only in x.
    EXPECT_EQ(cells, (std::vector<std::uint64_t>{std::uint64_t{8} << 32 | 8, std::uint64_t{9} << 32 | 8}));
}

TEST(EffectGrid, OversizedLayoutsGiveNoGridAndRefuseDirections)
{
    // The first case breaks the limit for one axis: 8191.5 + 0.5 gives column 8192, one past the
    // last of 8192 columns. The second stays within it on both axes, but 3001 × 3001 is 9,006,001
    // cells.
    const struct {
        const char* name;
        ProjectDocument document;
    } cases[] = {
        {"lamp 8192 cells from the origin", lampsAt({{0, 0}, {8191.5, 0}})},
        {"more than 8,388,608 cells", lampsAt({{0, 0}, {3000, 3000}})},
        {"infinite coordinate", lampsAt({{0, 0}, {std::numeric_limits<double>::infinity(), 0}})},
        {"spacing not a number", lampsAt({{0, 0}}, std::numeric_limits<double>::quiet_NaN())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(buildEffectGrid(c.document).isEmpty());
        // The 1 × 1 size asked for here plays no part, since the expected text is the one for a
        // missing grid and not the one for a size that is too small.
        const GeneratedFrames refused = generateEffectFrames(c.document, press(EffectLeft, {P0}, 1, 1, 1));
        EXPECT_EQ(refused.error, QStringLiteral("灯点坐标无法建立效果网格，或网格超出可用范围。"));
    }
    // The accepted neighbour of the first case: 8190 + 0.5 falls in column 8190, which makes 8191
    // columns.
    EXPECT_EQ(buildEffectGrid(lampsAt({{0, 0}, {8190, 0}})).columns, 8191);
}

TEST(EffectFrames, LeftPressFeedsTheRightEdgeAndShiftsTheOldPicture)
{
    const ProjectDocument document = lampGrid(1, 5);
    const GeneratedFrames fresh = generateEffectFrames(document, press(EffectLeft, {P0, P1}, 3, 1, 5));
    ASSERT_TRUE(fresh.succeeded()) << fresh.error.toStdString();
    const std::vector<ColorList> frames = colorsOf(fresh);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (ColorList{kBlack, kBlack, kBlack, kBlack, P0}));
    // Each frame shifts the row left by one and feeds the next palette colour at the right,
    // starting over at the end of the palette. Three frames feed P0, P1 and P0.
    EXPECT_EQ(frames[2], (ColorList{kBlack, kBlack, P0, P1, P0}));

    // Over an earlier picture, columns 0 and 1 show what columns 3 and 4 showed before.
    const Color Q[] = {rgbw(1, 1, 1), rgbw(2, 2, 2), rgbw(3, 3, 3), rgbw(4, 4, 4), rgbw(5, 5, 5)};
    const EffectRequest earlier = press(EffectLeft, {Q[0], Q[1], Q[2], Q[3], Q[4]}, 5, 1, 5);
    // Five frames on five columns push out all the black, leaving the palette in order from left
    // to right as a picture whose columns can be told apart.
    ASSERT_EQ(colorsOf(generateEffectFrames(document, earlier)).back(), (ColorList{Q[0], Q[1], Q[2], Q[3], Q[4]}));
    EffectRequest later = press(EffectLeft, {P0, P1}, 3, 1, 5);
    later.history = {asPress(earlier)};
    EXPECT_EQ(colorsOf(generateEffectFrames(document, later)).back(), (ColorList{Q[3], Q[4], P0, P1, P0}));
}

TEST(EffectFrames, WholeScreenStepsThroughThePalette)
{
    // Rows and columns of 0 are accepted for this direction, which changes all lamps at once and
    // needs no grid size.
    EffectRequest request = press(EffectWholeScreen, {P0, P1, P2}, 4, 0, 0);
    request.frameDurationMs = 25;
    const GeneratedFrames generated = generateEffectFrames(lampGrid(2, 2), request);
    ASSERT_TRUE(generated.succeeded()) << generated.error.toStdString();
    const std::vector<ColorList> frames = colorsOf(generated);
    ASSERT_EQ(frames.size(), 4u);
    // The fourth frame wraps round the three colours to P0.
    const Color expected[] = {P0, P1, P2, P0};
    for (std::size_t f = 0; f < 4; ++f)
        EXPECT_EQ(frames[f], ColorList(4, expected[f])) << "frame " << f + 1;
    for (const AnimationFrame& frame : generated.frames) {
        // The requested duration applies to each frame, while the frame id is left at 0.
        EXPECT_EQ(frame.durationMs, 25);
        EXPECT_EQ(frame.id, 0u);
    }
}

TEST(EffectFrames, OneChannelPressLeavesTheOtherChannelsPicture)
{
    // A white-only press: colours stay black (nothing painted them), white moves in.
    EffectRequest white = press(EffectLeft, {P1}, 2, 1, 3);
    // Only the white value 2 of P1 may arrive. After two frames it has reached columns 1 and 2,
    // and its green must not show.
    white.channel = EffectWhiteOnly;
    EXPECT_EQ(colorsOf(generateEffectFrames(lampGrid(1, 3), white)).back(),
              (ColorList{kBlack, rgbw(0, 0, 0, 2), rgbw(0, 0, 0, 2)}));

    // Traced over an earlier colour press, the colour picture does not move while white does.
    EffectRequest colour = press(EffectLeft, {P0, P2}, 3, 1, 3);
    colour.channel = EffectColourOnly;
    white.history = {asPress(colour)};
    // What the three colour frames leave behind: P0, P2, P0 without their white values, because
    // that press was limited to colour.
    const Color before[] = {rgbw(255, 0, 0), rgbw(0, 0, 255), rgbw(255, 0, 0)};
    for (std::int32_t frame = 1; frame <= 2; ++frame)
        for (int column = 0; column < 3; ++column) {
            EXPECT_EQ(traceEffectCellColor(white, frame, 0, column, EffectSelector::Colour), before[column]);
            // White enters from the right: frame 1 lights column 2, and frame 2 lights columns 1
            // and 2.
            EXPECT_EQ(traceEffectCellColor(white, frame, 0, column, EffectSelector::White).w,
                      column >= 3 - frame ? 2 : 0);
        }
}

// Frames made by the generator equal the cell trace of every lamp, for every direction and
// channel, over a history that moves in every direction.
TEST(EffectFrames, FramesMatchTheCellTraceOverAMixedHistory)
{
    const int rows = 4, columns = 6;
    const ProjectDocument document = lampGrid(rows, columns);
    const std::vector<Color> palette{P0, P1, P2, rgbw(9, 8, 7, 6)};
    for (std::int32_t channel = 0; channel <= 2; ++channel) {
        // Starts empty for each channel because a history press with another channel is refused.
        std::vector<EffectPress> history;
        for (EffectDirection d : {EffectDown, EffectWholeScreen, EffectRight, EffectUp, EffectLeft}) {
            // The grid asked for is one row and two columns larger than the lamps, so colours also
            // cross cells without a lamp. The frame count varies with the direction, so presses of
            // different lengths follow one another.
            EffectRequest request = press(d, palette, 2 + static_cast<int>(d), rows + 1, columns + 2);
            request.channel = channel;
            request.history = history;
            const GeneratedFrames generated = generateEffectFrames(document, request);
            ASSERT_TRUE(generated.succeeded()) << generated.error.toStdString();
            const std::vector<ColorList> frames = colorsOf(generated);
            for (std::size_t f = 0; f < frames.size(); ++f)
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < columns; ++c) {
                        // A whole-screen press has no cells to tell apart, so every lamp is
                        // compared with the trace of cell 0, 0.
                        const bool whole = d == EffectWholeScreen;
                        const auto frame = static_cast<std::int32_t>(f + 1);
                        const Color colour = traceEffectCellColor(request, frame, whole ? 0 : r, whole ? 0 : c,
                                                                  EffectSelector::Colour);
                        const Color white = traceEffectCellColor(request, frame, whole ? 0 : r, whole ? 0 : c,
                                                                 EffectSelector::White);
                        // Colour and white are traced separately and joined here with alpha 255.
                        // The index works because lampGrid adds lamps row by row.
                        ASSERT_EQ(frames[f][static_cast<std::size_t>(r * columns + c)],
                                  (Color{colour.r, colour.g, colour.b, 255, white.w}))
                            << "channel " << channel << " direction " << d << " frame " << frame << " cell " << r
                            << "," << c;
                    }
            // Added only after the check, so the next direction runs over all earlier presses of
            // this channel in order.
            history.push_back(asPress(request));
        }
    }
}

TEST(EffectFrames, ManyFramesAreSpooledToAFrameStore)
{
    const ProjectDocument document = lampGrid(1, 3);
    const GeneratedFrames one = generateEffectFrames(document, press(EffectRight, {P0}, 1, 1, 3));
    ASSERT_EQ(one.frames.size(), 1u);
    // A single frame keeps its colours in memory; from two frames on, the payload refers to a
    // source and holds none itself.
    EXPECT_TRUE(one.frames[0].payload.heldColors);
    EXPECT_FALSE(one.frames[0].payload.source);

    GenerationControl control;
    const GeneratedFrames two = generateEffectFrames(document, press(EffectRight, {P0}, 2, 1, 3), &control);
    ASSERT_EQ(two.frames.size(), 2u);
    for (const AnimationFrame& frame : two.frames) {
        EXPECT_FALSE(frame.payload.heldColors);
        EXPECT_TRUE(frame.payload.source);
        EXPECT_EQ(frame.payload.count(), 3u);
    }
    // EffectRight feeds the left edge, so after two frames columns 0 and 1 are lit. Reading the
    // colours here also shows that the store outlives the generator call.
    EXPECT_EQ(*two.frames[1].payload.colors(), (ColorList{P0, P0, kBlack}));
    EXPECT_EQ(control.total.load(), 2);
    EXPECT_EQ(control.progress.load(), 2);
}

TEST(EffectFrames, CancellingAfterSomeFramesReturnsNone)
{
    const ProjectDocument document = lampGrid(10, 100);
    GenerationControl control;
    // Cancels from a second thread once three frames are counted. The request must be a valid one:
    // if it were refused, progress would never reach 3 and join would wait forever.
    std::thread canceller([&] {
        while (control.progress.load() < 3)
            std::this_thread::yield();
        control.cancelled.exchange(true);
    });
    const GeneratedFrames generated =
        generateEffectFrames(document, press(EffectLeft, {P0, P1, P2}, 100'000, 10, 100), &control);
    canceller.join();
    EXPECT_TRUE(generated.cancelled);
    EXPECT_TRUE(generated.frames.empty());
    // A cancelled run has no error text; callers tell it from a refusal by the flag.
    EXPECT_TRUE(generated.error.isEmpty());
    EXPECT_GE(control.progress.load(), 3);
    EXPECT_LT(control.progress.load(), 100'000);
}

TEST(EffectFrames, RefusalsComeBackAsTheirText)
{
    const ProjectDocument document = lampGrid(2, 3);
    ProjectDocument full = document;
    // The effect already holds 99,990 frames, which leaves room for ten more. The capacity cases
    // below are built round that number.
    full.effects.push_back(test::heldEffect(1, 1, 99'990, 6));
    const EffectRequest good = press(EffectLeft, {P0}, 5, 2, 3);
    // Changes a copy of a request that is valid for the 2 × 3 grid, so each case fails for the one
    // thing it alters.
    const auto with = [&](auto change) {
        EffectRequest request = good;
        change(request);
        return request;
    };
    Color translucent = P0;
    translucent.a = 254;
    EffectPress earlier = asPress(good);
    // Most limits are passed by the smallest step: alpha 254, 4097 colours, one row for a two-row
    // grid, and 8192 × 1025 = 8,396,800 cells, where 8192 × 1024 would just fit.
    const struct {
        const char* name;
        // A reference is enough even for the temporary document of the first case: bound directly
        // in the braces, it lives as long as the array.
        const ProjectDocument& document;
        EffectRequest request;
        const char* error;
    } cases[] = {
        {"no lamps", documentWith({}), good, "工程没有灯点。"},
        {"direction 5", document, with([](EffectRequest& r) { r.direction = static_cast<EffectDirection>(5); }),
         "效果动作或颜色通道无效。"},
        {"channel 3", document, with([](EffectRequest& r) { r.channel = 3; }), "效果动作或颜色通道无效。"},
        {"rows below the grid", document, with([](EffectRequest& r) { r.rows = 1; }),
         "效果网格不能小于灯点空间范围，单轴不得超过8192，总格数不得超过8,388,608。"},
        {"too many cells", document, with([](EffectRequest& r) { r.rows = 8192, r.columns = 1025; }),
         "效果网格不能小于灯点空间范围，单轴不得超过8192，总格数不得超过8,388,608。"},
        {"empty palette", document, with([](EffectRequest& r) { r.palette.clear(); }), "色板需要1至4096种颜色。"},
        {"4097 colours", document, with([](EffectRequest& r) { r.palette.assign(4097, P0); }),
         "色板需要1至4096种颜色。"},
        {"translucent colour", document, with([&](EffectRequest& r) { r.palette.push_back(translucent); }),
         "效果色板的透明度必须为不透明；白光 W 使用独立通道。"},
        {"duration 0", document, with([](EffectRequest& r) { r.frameDurationMs = 0; }), "帧时长超出允许范围。"},
        {"no frames", document, with([](EffectRequest& r) { r.frameCount = 0; }),
         "请求的帧数超出当前花样或工程容量。"},
        {"past the effect's capacity", full, with([](EffectRequest& r) { r.effectIndex = 0, r.frameCount = 11; }),
         "请求的帧数超出当前花样或工程容量。"},
        {"history of another grid", document,
         with([&](EffectRequest& r) { r.history = {earlier}, r.history[0].columns = 4; }),
         "此前生成动作与当前效果网格不一致。"},
        {"history of another channel", document,
         with([&](EffectRequest& r) { r.history = {earlier}, r.history[0].channel = 1; }),
         "此前生成动作与当前效果网格不一致。"},
        {"history beyond capacity", full,
         with([&](EffectRequest& r) {
             // 5 + 5 + 1 = 11 earlier frames pass the ten that are left, so the history alone is
             // refused. In the next case 5 earlier and 6 new frames exceed the room only together.
             r.effectIndex = 0, r.history = {earlier, earlier, earlier}, r.history[2].frameCount = 1;
         }),
         "此前生成帧数超出当前花样容量。"},
        {"window total beyond capacity", full,
         with([&](EffectRequest& r) { r.effectIndex = 0, r.history = {earlier}, r.frameCount = 6; }),
         "当前窗口累计生成帧数超出花样容量。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GeneratedFrames refused = generateEffectFrames(c.document, c.request);
        EXPECT_EQ(refused.error, QString::fromUtf8(c.error));
        EXPECT_TRUE(refused.frames.empty());
        EXPECT_FALSE(refused.cancelled);
    }
    // The same window total that just fits is accepted.
    EffectRequest fits = with([&](EffectRequest& r) { r.effectIndex = 0, r.history = {earlier}, r.frameCount = 5; });
    // 5 earlier and 5 new frames use exactly the ten that are left.
    EXPECT_TRUE(generateEffectFrames(full, fits).succeeded());
}

} // namespace
} // namespace orvane
