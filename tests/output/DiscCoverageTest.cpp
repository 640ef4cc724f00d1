#include "output/DiscCoverage.h"

#include "model/FramePayload.h"
#include "support/ErrorText.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace orvane {
namespace {

const QSize kFrame(320, 180);
constexpr std::uint64_t kRoomy = 100'000'000;

// Numbers from a fixed linear congruential sequence, so scenes never depend on a library.
class Sequence {
public:
    explicit Sequence(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next()
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    double between(double low, double high) { return low + (high - low) * (next() % 1'000'000) / 1'000'000.0; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

private:
    std::uint64_t state_;
};

ColorList colorsFor(std::size_t count, std::uint64_t seed)
{
    Sequence random(seed);
    ColorList colors(count);
    for (Color& color : colors)
        color = Color{random.byte(), random.byte(), random.byte(), 255,
                      static_cast<std::uint8_t>(random.next() % 4 == 0 ? random.byte() : 0)};
    return colors;
}

// What the coverage stands for: the painter drawing each disc over the last in its colour, white
// added to red, green and blue.
QImage painted(const std::vector<CoverageDisc>& discs, const ColorList& colors)
{
    QImage frame(kFrame, QImage::Format_RGB888);
    frame.fill(Qt::black);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const CoverageDisc& disc : discs) {
        const Color& c = colors[disc.slot];
        painter.setBrush(QColor(std::min(255, c.r + c.w), std::min(255, c.g + c.w), std::min(255, c.b + c.w)));
        painter.drawEllipse(QPointF(disc.x, disc.y), disc.radius, disc.radius);
    }
    return frame;
}

QImage blended(const DiscCoverage& coverage, const ColorList& colors, bool vectorised)
{
    QImage frame(kFrame, QImage::Format_RGB888);
    frame.fill(Qt::black);
    coverage.blend(frame, DisplayColors::fromColors(colors), vectorised);
    return frame;
}

int worstDifference(const QImage& a, const QImage& b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width() * 3; ++x)
            worst = std::max(worst, std::abs(a.constScanLine(y)[x] - b.constScanLine(y)[x]));
    return worst;
}

// `count` discs with centres and radii drawn from the ranges, in slot order.
std::vector<CoverageDisc> scatter(std::size_t count, double minRadius, double maxRadius, double margin,
                                  std::uint64_t seed)
{
    Sequence random(seed);
    std::vector<CoverageDisc> discs;
    for (std::size_t i = 0; i < count; ++i)
        discs.push_back(CoverageDisc{random.between(-margin, kFrame.width() + margin),
                                     random.between(-margin, kFrame.height() + margin),
                                     random.between(minRadius, maxRadius), static_cast<std::uint32_t>(i)});
    return discs;
}

// Lamps far below a pixel: a grid at a third of a pixel, all of the smallest disc the video draws.
std::vector<CoverageDisc> denseGrid(int columns, int rows)
{
    std::vector<CoverageDisc> discs;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            discs.push_back(CoverageDisc{20.3 + c * 0.338, 10.7 + r * 0.338, 0.5,
                                         static_cast<std::uint32_t>(discs.size())});
    return discs;
}

TEST(DiscCoverage, FramesAreThePaintersDiscAfterDisc)
{
    const struct {
        const char* what;
        std::function<std::vector<CoverageDisc>()> discs;
        int tolerance; // levels either way: the painter rounds its own blends, and draws each disc elsewhere
    } cases[] = {
        {"small discs, overlapping", [] { return scatter(3000, 0.5, 2.5, 0, 1); }, 3},
        {"large discs that cover pixels fully", [] { return scatter(200, 4, 40, 0, 2); }, 2},
        {"discs cut by the frame's edges", [] { return scatter(500, 1, 30, 40, 3); }, 2},
        // Past 250,000 discs, drawings are shared by position rounded to 1/256 pixel.
        {"lamps far below a pixel, drawings shared", [] { return denseGrid(600, 450); }, 6},
        // Pixels whose discs' slots lie far apart keep them whole.
        {"large discs over lamps far below a pixel",
         [] {
             std::vector<CoverageDisc> discs = denseGrid(600, 450);
             for (CoverageDisc disc : scatter(40, 2, 12, 0, 9)) {
                 disc.slot = static_cast<std::uint32_t>(discs.size());
                 discs.push_back(disc);
             }
             return discs;
         },
         6},
    };
    for (const auto& c : cases) {
        const std::vector<CoverageDisc> discs = c.discs();
        const ColorList colors = colorsFor(discs.size(), 7);
        const auto coverage = DiscCoverage::build(discs, kFrame, kRoomy, kRoomy);
        ASSERT_TRUE(coverage) << c.what;
        const QImage plain = blended(*coverage, colors, false);
        EXPECT_LE(worstDifference(plain, painted(discs, colors)), c.tolerance) << c.what;
        EXPECT_EQ(blended(*coverage, colors, true), plain) << c.what << ": the vector blend differs";
    }
}

TEST(DiscCoverage, WhatAFullCoverHidesChangesNothing)
{
    // Discs, then one that covers the middle fully, then more: the frame is the same without the
    // discs under the full cover, and none of them is kept.
    const std::vector<CoverageDisc> before = scatter(400, 0.5, 6, 0, 11);
    const std::vector<CoverageDisc> after = scatter(60, 0.5, 6, 0, 12);
    const CoverageDisc cover{160, 90, 400, 0};
    std::vector<CoverageDisc> all = before;
    all.push_back(cover);
    all.insert(all.end(), after.begin(), after.end());
    std::vector<CoverageDisc> visible{cover};
    visible.insert(visible.end(), after.begin(), after.end());
    std::uint32_t slot = 0;
    for (CoverageDisc& disc : all)
        disc.slot = slot++;
    for (std::size_t i = 0; i < visible.size(); ++i)
        visible[i].slot = all[before.size() + i].slot;

    const ColorList colors = colorsFor(all.size(), 5);
    const auto full = DiscCoverage::build(all, kFrame, kRoomy, kRoomy);
    const auto shown = DiscCoverage::build(visible, kFrame, kRoomy, kRoomy);
    ASSERT_TRUE(full && shown);
    EXPECT_EQ(full->entryCount(), shown->entryCount());
    for (const bool vectorised : {false, true})
        EXPECT_EQ(blended(*full, colors, vectorised), blended(*shown, colors, vectorised)) << vectorised;
}

TEST(DiscCoverage, RefusesWhatItWouldNotKeep)
{
    const std::vector<CoverageDisc> discs = scatter(100, 3, 3, 0, 4); // cells of 9 x 9 or 10 x 10
    EXPECT_EQ(DiscCoverage::build(discs, kFrame, 100 * 81 - 1, kRoomy), nullptr) << "too many disc pixels";
    EXPECT_EQ(DiscCoverage::build(discs, kFrame, kRoomy, 8), nullptr) << "too many pairs";
    const auto kept = DiscCoverage::build(discs, kFrame, kRoomy, kRoomy);
    ASSERT_TRUE(kept);

    // Discs entirely outside the frame, or anywhere far away, are left out.
    const std::vector<CoverageDisc> outside{{-50, 20, 3, 0}, {400, 20, 3, 1}, {1e300, 5, 1, 2}, {5, 5, 1e300, 3}};
    const auto none = DiscCoverage::build(outside, kFrame, kRoomy, kRoomy);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->entryCount(), 0u);

    QImage frame(kFrame, QImage::Format_RGB888);
    EXPECT_EQ(test::errorOf([&] { kept->blend(frame, DisplayColors::fromColors(colorsFor(99, 1))); }), "Invalid coverage frame")
        << "a colour missing";
    QImage other(kFrame, QImage::Format_RGB32);
    EXPECT_EQ(test::errorOf([&] { kept->blend(other, DisplayColors::fromColors(colorsFor(100, 1))); }), "Invalid coverage frame");
}

} // namespace
} // namespace orvane
