/*
 * Checks the import of DXF text into lamp lines along three routes that must agree: text in
 * memory, text fed in small pieces, and text cut into chunks for several threads. Drawings are
 * built with a writer helper, imported, and compared either with hand-computed lamps, notes,
 * counters and messages or with the import of the whole text. Much of the code settles which of
 * several failures in one drawing is reported. Process-wide state comes in twice: the count of
 * live leaf blocks, compared with a value taken beforehand, and an address-space cap, set only
 * inside death-test children.
 */
#include "tools/DxfGeometrySampling.h"
#include "tools/DxfImport.h"
#include "tools/DxfImportError.h"

#include "model/LeafArena.h"

#include "DxfCadDrawings.h"
#include "DxfTestDrawings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <fstream>

namespace orvane {
namespace {

using test::DxfWriter;

// Every lamp and edge is compared with these two colours in expectChain, so a change to the
// importer's defaults shows up in each test that calls it.
constexpr Color kLampColor{70, 205, 255, 255, 0};
constexpr Color kEdgeColor{82, 116, 142, 255, 0};

// Lamp y values equal the drawing's because flipY is off; the flip has its own test, which turns
// it back on. With the default spacing of 1, a straight segment of whole length n gets n + 1
// lamps, which keeps the expected counts easy to work out.
DxfImportOptions geometry(double spacing = 1.0)
{
    DxfImportOptions options;
    options.mode = DxfImportMode::GeometrySampling;
    options.spacing = spacing;
    options.pointRadius = 0.25;
    options.flipY = false;
    return options;
}

// Takes the default options in most tests; dxf.text() is handed over as it stands, so the caller
// must have called finish() for the drawing to count as complete.
DxfImportResult sample(const DxfWriter& dxf, const DxfImportOptions& options = geometry())
{
    return importDxfEntities(dxf.text(), options);
}

// Checks ids, labels, colours and wiring, not positions. Lamp ids are one-based and follow the
// order of the points. An open line needs at least one lamp, since lamps - 1 is unsigned. A failed
// ASSERT leaves only this helper; the calling test goes on.
void expectChain(const LightGraph& line, bool closed)
{
    const std::size_t lamps = line.points.size();
    ASSERT_EQ(line.edges.size(), closed ? lamps : lamps - 1);
    for (std::size_t i = 0; i < lamps; ++i) {
        EXPECT_EQ(line.points[i].id, i + 1);
        EXPECT_EQ(line.points[i].label, line.name);
        EXPECT_EQ(line.points[i].color, kLampColor);
        EXPECT_EQ(line.points[i].lampId, 0u);
    }
    for (std::size_t i = 0; i < line.edges.size(); ++i) {
        EXPECT_EQ(line.edges[i].from, i + 1);
        // Only a closed line has an edge with i + 1 == lamps, and that edge returns to lamp 1. In
        // a ring of 8, edge 7 runs from 8 to 1; in an open line of 5, the last edge runs from 4 to
        // 5.
        EXPECT_EQ(line.edges[i].to, i + 1 == lamps ? 1 : i + 2);
        EXPECT_EQ(line.edges[i].color, kEdgeColor);
    }
}

// Spacing is an upper bound, not the exact step: a length of 10 at spacing 3 needs ceil(10 / 3) =
// 4 steps, so 5 lamps stand 2.5 apart and both ends are hit exactly.
TEST(DxfGeometryImport, LinePlacesBothEndsAndEvenlySpacedLampsBetween)
{
    DxfWriter dxf;
    // Group 8 comes three times: the later name replaces the earlier one, and the empty one does
    // not erase it. The z in group 30 has no effect on the lamps checked below.
    dxf.entities().pair(0, "LINE").pair(8, "Old").pair(8, "Facade").pair(8, "").number(10, 0).number(20, 1)
        .number(30, 7).number(11, 10).number(21, 1).finish();
    const DxfImportResult result = sample(dxf, geometry(3.0));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.lines.size(), 1u);
    const LightGraph& line = result.lines[0];
    EXPECT_EQ(line.id, 0);
    EXPECT_EQ(line.name, "Facade"); // the last non-empty layer
    EXPECT_EQ(line.layerId, "lamps-default");
    EXPECT_EQ(line.controllerIndex, 0);
    EXPECT_FALSE(line.bezier.has_value());
    ASSERT_EQ(line.points.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(line.points[i].x, 2.5 * static_cast<double>(i));
        EXPECT_DOUBLE_EQ(line.points[i].y, 1.0);
        EXPECT_DOUBLE_EQ(line.points[i].radius, 0.25);
    }
    expectChain(line, false);
    EXPECT_EQ(result.entityCount, 1u);
    EXPECT_EQ(result.importedCount, 1u);
    EXPECT_EQ(result.pointCount, 5u);
    EXPECT_TRUE(result.notes.empty());
}

// Covers the lower bounds on lamp counts. A spacing of 100 dwarfs each shape, so the counts come
// from the minimums: two for a line, even of length 0, eight for a circle and one for a point, 11
// in total. With no layer given, the entity type becomes the line's name.
TEST(DxfGeometryImport, ZeroLengthLineAndTinyCircleAndFlippedY)
{
    DxfWriter dxf;
    dxf.entities().line(1, 2, 1, 2).circle(5, 3, 0.1).pair(0, "POINT").number(10, 4).number(20, 6).finish();
    DxfImportOptions options = geometry(100.0);
    options.flipY = true;
    const DxfImportResult result = sample(dxf, options);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.lines.size(), 3u);

    const LightGraph& zero = result.lines[0];
    EXPECT_EQ(zero.name, "LINE");
    ASSERT_EQ(zero.points.size(), 2u);
    for (const LightPoint& p : zero.points) {
        EXPECT_DOUBLE_EQ(p.x, 1.0);
        EXPECT_DOUBLE_EQ(p.y, -2.0);
    }
    expectChain(zero, false);

    const LightGraph& ring = result.lines[1];
    EXPECT_EQ(ring.id, 1);
    EXPECT_EQ(ring.name, "CIRCLE");
    ASSERT_EQ(ring.points.size(), 8u); // never fewer than eight
    for (std::size_t j = 0; j < 8; ++j) {
        // Lamps start at angle 0 and advance by an eighth of a turn. The flip negates the finished
        // y, centre included, so the expected value is -(3 + ...), not 3 - ... .
        const double theta = static_cast<double>(j) * 6.283185307179586 / 8.0;
        EXPECT_DOUBLE_EQ(ring.points[j].x, 5 + 0.1 * std::cos(theta));
        EXPECT_DOUBLE_EQ(ring.points[j].y, -(3 + 0.1 * std::sin(theta)));
    }
    expectChain(ring, true);

    const LightGraph& point = result.lines[2];
    EXPECT_EQ(point.name, "POINT");
    ASSERT_EQ(point.points.size(), 1u);
    EXPECT_DOUBLE_EQ(point.points[0].y, -6.0);
    EXPECT_TRUE(point.edges.empty());
    EXPECT_EQ(result.pointCount, 11u);
    EXPECT_EQ(result.importedCount, 3u);
}

// The circumference is 62.83 at radius 10, and rounding up gives 63, so neighbouring lamps are
// never further apart along the arc than the spacing. A ring needs no extra lamp for its end,
// unlike a line.
TEST(DxfGeometryImport, CircleLampCountFollowsCircumference)
{
    DxfWriter dxf;
    dxf.entities().circle(0, 0, 10).finish();
    const DxfImportResult result = sample(dxf, geometry(1.0));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.lines[0].points.size(), 63u); // ceil(2 pi 10)
}

TEST(DxfGeometryImport, PolylineJointsAndClosingGetOneLampEach)
{
    // Each side is 2 long, so at spacing 1 it gets one lamp between its corners. A corner shared
    // by two sides must not be placed twice, and the closing side must not repeat the first
    // corner.
    const std::vector<std::pair<double, double>> square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        DxfWriter dxf;
        dxf.entities().polyline(square, closed).pair(42, "0.5").finish(); // bulges are ignored
        const DxfImportResult result = sample(dxf, geometry(1.0));
        ASSERT_EQ(result.error, "");
        const LightGraph& line = result.lines[0];
        EXPECT_EQ(line.name, "LWPOLYLINE");
        // The open polyline matches the first seven entries; closing it adds only (0, 1), the
        // middle of the side from (0, 2) back to (0, 0).
        const std::vector<std::pair<double, double>> expected{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
        ASSERT_EQ(line.points.size(), closed ? 8u : 7u);
        for (std::size_t i = 0; i < line.points.size(); ++i) {
            EXPECT_DOUBLE_EQ(line.points[i].x, expected[i].first);
            EXPECT_DOUBLE_EQ(line.points[i].y, expected[i].second);
        }
        expectChain(line, closed);
    }
}

// Lines of the same shape share their edge list; an edit to one line's edges stays in that line.
TEST(DxfGeometryImport, ShortLinesShareTheirEdgesUntilOneIsEdited)
{
    // In order: two lines of 2 lamps, two rings of 8 (a circumference of 6.28 rounds up to 7, then
    // the minimum applies), a line of 301 lamps, a ring of 315 (314.16 rounded up) and a line of
    // 3. The expectations below refer to them by index.
    DxfWriter dxf;
    dxf.entities().line(0, 0, 1, 0).line(5, 5, 5, 6).circle(0, 0, 1).circle(9, 9, 1).line(0, 0, 300, 0)
        .circle(0, 0, 50).line(0, 0, 2, 0).finish();
    DxfImportResult result = sample(dxf, geometry(1.0));
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.lines.size(), 7u);
    for (std::size_t i = 0; i < result.lines.size(); ++i) {
        SCOPED_TRACE(i);
        const bool ring = i == 2 || i == 3 || i == 5;
        expectChain(result.lines[i], ring);
    }
    EXPECT_EQ(result.lines[4].points.size(), 301u); // beyond one leaf: open and closed
    EXPECT_EQ(result.lines[5].points.size(), 315u);
    EXPECT_TRUE(result.lines[0].edges.sharesChunksWith(result.lines[1].edges));
    EXPECT_TRUE(result.lines[2].edges.sharesChunksWith(result.lines[3].edges));
    // Two lamps against three: both are short and open, but their edge lists differ, so they
    // cannot share.
    EXPECT_FALSE(result.lines[0].edges.sharesChunksWith(result.lines[6].edges));

    result.lines[0].edges.editable(0).to = 7;
    EXPECT_EQ(result.lines[0].edges[0].to, 7u);
    expectChain(result.lines[1], false);
    // Erasing a lamp rewrites edges as well as points, so this tries the same separation through
    // the other way of editing: ring 3 changes while ring 2 keeps all 8 of its edges.
    result.lines[3].eraseLampsAt({0});
    expectChain(result.lines[2], true);
    EXPECT_EQ(result.lines[2].edges.size(), 8u);
}

// Short lines' lamps are made together in large blocks: the lines outlive the import, edit like
// any others, and the blocks go once the lines do, or at once when the import is refused.
TEST(DxfGeometryImport, ShortLinesOutliveTheirImportAndGiveTheirMemoryBack)
{
    // The count covers the whole process, so the test compares with this starting value instead of
    // assuming zero.
    const std::size_t before = LeafBlock::liveCount();
    DxfWriter dxf;
    dxf.entities();
    for (int i = 0; i < 20'000; ++i)
        dxf.line(i, 0, i + 1, 0);
    dxf.finish();
    {
        // The result and the copies live in this inner scope, so their destructors have run by the
        // time the count is compared again after it.
        DxfImportResult result = sample(dxf, geometry(1.0));
        ASSERT_EQ(result.error, "");
        ASSERT_EQ(result.lines.size(), 20'000u);
        EXPECT_GT(LeafBlock::liveCount(), before);
        // Copies and originals are then edited on both sides: copy 0 moves a lamp, copy 1 loses
        // one, and original 2 moves one. Each edit must stay on its own side, which is why the
        // other side of each pair is read afterwards.
        std::vector<LightGraph> copies(result.lines.begin(), result.lines.begin() + 3);
        copies[0].points.editable(1).x = -5;
        copies[1].eraseLampsAt({0});
        result.lines[2].points.editable(0).y = 9;
        EXPECT_EQ(result.lines[0].points[1].x, 1.0);
        EXPECT_EQ(result.lines[1].points.size(), 2u);
        EXPECT_EQ(copies[2].points[0].y, 0.0);
        // Drops every line but the first while the copies live on. Lamps of the dropped lines sat
        // in blocks shared with surviving ones, so the reads that follow show that a block stays
        // as long as some line still uses it.
        result.lines.erase(result.lines.begin() + 1, result.lines.end());
        EXPECT_EQ(result.lines[0].points[0].x, 0.0);
        EXPECT_EQ(copies[0].points[1].x, -5.0);
        EXPECT_EQ(copies[1].points.size(), 1u);
        EXPECT_EQ(copies[1].edges.size(), 0u);
    }
    EXPECT_EQ(LeafBlock::liveCount(), before);

    DxfImportOptions options = geometry(1.0);
    // 20,000 lines of 2 lamps make 40,000, so the budget runs out partway, after many lines exist.
    // The refused import must release those too.
    options.maxPoints = 30'000;
    EXPECT_EQ(sample(dxf, options).error, "DXF import exceeds the configured point-count safety limit.");
    EXPECT_EQ(LeafBlock::liveCount(), before);
}

// The segment between the two equal vertices has length 0 but still places its end, so the lamps
// are (0, 0), (0, 0) and (1, 0). Dropping the repeat would give two lamps instead of three.
TEST(DxfGeometryImport, PolylineRepeatedVertexStillPlacesItsEnd)
{
    DxfWriter dxf;
    dxf.entities().polyline({{0, 0}, {0, 0}, {1, 0}}, false).finish();
    const DxfImportResult result = sample(dxf, geometry(1.0));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.lines[0].points.size(), 3u);
}

// Each entity here lacks something it needs, or has a value that is not a finite number. Such an
// entity is left out with one note while the rest of the drawing still imports.
TEST(DxfGeometryImport, IncompleteEntitiesAreSkippedWithTheirNote)
{
    struct Case {
        const char* name;
        std::string entity;
        // The exact and only note expected; a second note for the same entity would fail the
        // comparison.
        const char* note;
    };
    // The less obvious rows: an x with no y makes no vertex; once a y is unreadable, a later y
    // does not complete that vertex; and the last value of a repeated coordinate counts, so a
    // trailing "abc" spoils a line whose first x was fine. A number must fill the whole value, so
    // "1.5m" is not read as 1.5.
    const std::vector<Case> cases{
        {"circle radius 0", DxfWriter().circle(0, 0, 0).text(), "Skipped CIRCLE with invalid center or radius."},
        {"circle radius negative", DxfWriter().circle(0, 0, -1).text(), "Skipped CIRCLE with invalid center or radius."},
        {"circle without centre y", DxfWriter().pair(0, "CIRCLE").pair(10, "1").pair(40, "1").text(),
         "Skipped CIRCLE with invalid center or radius."},
        {"polyline with a dangling x",
         DxfWriter().pair(0, "LWPOLYLINE").pair(10, "0").pair(20, "0").pair(10, "5").text(),
         "Skipped LWPOLYLINE with fewer than two vertices."},
        {"polyline with an invalid y",
         DxfWriter().pair(0, "LWPOLYLINE").pair(10, "0").pair(20, "0").pair(10, "5").pair(20, "y").pair(20, "1").text(),
         "Skipped LWPOLYLINE with fewer than two vertices."},
        {"line whose last x is invalid",
         DxfWriter().pair(0, "LINE").pair(10, "0").pair(20, "0").pair(11, "1").pair(21, "1").pair(10, "abc").text(),
         "Skipped LINE with incomplete coordinates."},
        {"line with a partly numeric x", DxfWriter().pair(0, "LINE").pair(10, "1.5m").pair(20, "0").pair(11, "1").pair(21, "1").text(),
         "Skipped LINE with incomplete coordinates."},
        {"line with an overflowing x", DxfWriter().pair(0, "LINE").pair(10, "1e999").pair(20, "0").pair(11, "1").pair(21, "1").text(),
         "Skipped LINE with incomplete coordinates."},
        {"point without y", DxfWriter().pair(0, "POINT").pair(10, "1").text(), "Skipped POINT with incomplete coordinates."},
        {"point with nan", DxfWriter().pair(0, "POINT").pair(10, "nan").pair(20, "1").text(),
         "Skipped POINT with incomplete coordinates."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sound POINT after the broken entity keeps the import from failing for want of
        // supported entities, and shows that the walk carries on past the skipped one.
        const std::string text = DxfWriter().entities().text() + c.entity
            + DxfWriter().pair(0, "POINT").pair(10, "0").pair(20, "0").finish().text();
        const DxfImportResult result = importDxfEntities(text, geometry());
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(result.notes, std::vector<std::string>{c.note});
        EXPECT_EQ(result.skippedCount, 1u);
        EXPECT_EQ(result.entityCount, 2u);
        ASSERT_EQ(result.lines.size(), 1u);
        EXPECT_EQ(result.lines[0].id, 0); // ids follow the lines made, not the entities met
    }
}

// Accepts a leading plus, an exponent and blanks on either side, with a point as the decimal
// separator: "+1.5e1" is 15 and "  2.25\t" is 2.25.
TEST(DxfGeometryImport, NumbersIgnoreTheUserLocale)
{
    DxfWriter dxf;
    dxf.entities().pair(0, "POINT").pair(10, "+1.5e1").pair(20, "  2.25\t").finish();
    const DxfImportResult result = sample(dxf);
    ASSERT_EQ(result.error, "");
    EXPECT_DOUBLE_EQ(result.lines[0].points[0].x, 15.0);
    EXPECT_DOUBLE_EQ(result.lines[0].points[0].y, 2.25);
}

TEST(DxfGeometryImport, MalformedPairsFailWithTheirLine)
{
    const std::string good = DxfWriter().entities().pair(0, "POINT").pair(10, "0").pair(20, "0").finish().text();
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // A pair takes two lines, code then value, and the reported line is that of the code. Pairs
    // after EOF are still checked for form, although they add no entities. The code must be a
    // whole number that fits in 32 signed bits: 2147483648 is one too many.
    const std::vector<Case> cases{
        {"blank line after EOF", good + "\n", "DXF ended without a value for group code at line 15."},
        {"code line without value", good + "999", "DXF ended without a value for group code at line 15."},
        {"byte-order mark", "\xEF\xBB\xBF" + good, "Invalid DXF group code at line 1."},
        {"code not a number", "0\nSECTION\n2x\nENTITIES\n", "Invalid DXF group code at line 3."},
        {"code beyond 32 bits", "2147483648\nx\n", "Invalid DXF group code at line 1."},
        {"empty code", "\nx\n", "Invalid DXF group code at line 1."},
        {"a pair after the drawing", good + "x\ny\n", "Invalid DXF group code at line 15."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DxfImportResult result = importDxfEntities(c.text, geometry());
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.lines.empty());
    }
    // The counterpart to the failing cases: the base text passes, and so does one with the
    // smallest 32-bit code, -2147483648, and with CRLF endings mixed into LF text.
    EXPECT_EQ(importDxfEntities(good, geometry()).error, "");
    EXPECT_EQ(importDxfEntities("-2147483648\nx\n999\r\ncomment\r\n" + good, geometry()).error, "");
}

TEST(DxfGeometryImport, OnlyTheEntitiesSectionIsSampled)
{
    // The LINE in BLOCKS and the LINE after EOF are not counted, and the EOF inside BLOCKS does
    // not stop the walk. That leaves five entities: one LINE, two ARCs, one SPLINE and one with an
    // empty type, which is reported as UNKNOWN.
    DxfWriter dxf;
    dxf.section("BLOCKS").pair(0, "BLOCK").line(0, 0, 5, 0).pair(0, "EOF").endSection() // EOF outside ENTITIES
        .entities().line(0, 0, 1, 0).pair(0, "ARC").pair(0, "SPLINE").pair(0, "ARC").pair(0, "")
        .endSection().eof().line(0, 0, 2, 0); // nothing after EOF counts
    const DxfImportResult result = sample(dxf);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0].points.size(), 2u);
    EXPECT_EQ(result.entityCount, 5u);
    EXPECT_EQ(result.skippedCount, 4u);
    std::vector<std::string> notes = result.notes;
    // The order of the per-type summaries is not part of what is tested, so they are sorted before
    // the comparison.
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{"Skipped unsupported DXF entity ARC (2).",
                                               "Skipped unsupported DXF entity SPLINE (1).",
                                               "Skipped unsupported DXF entity UNKNOWN (1)."}));
}

// The import fails, yet the two summaries, one per unsupported type, stay in the result and tell
// the user what the drawing held. An empty text gets the message for an incomplete drawing
// instead, because it has no end at all.
TEST(DxfGeometryImport, DrawingWithoutSupportedEntitiesFails)
{
    DxfWriter dxf;
    dxf.entities().pair(0, "ARC").pair(10, "0").pair(0, "SPLINE").finish();
    const DxfImportResult result = sample(dxf);
    EXPECT_EQ(result.error, "DXF contains no supported LINE, CIRCLE, LWPOLYLINE or POINT entities.");
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(result.notes.size(), 2u);
    EXPECT_EQ(importDxfEntities("", geometry()).error, kDxfIncompleteMessage); // nothing ended
}

// The budget covers the whole drawing, not each entity, and going over it discards the lines
// already made.
TEST(DxfGeometryImport, PointBudgetRefusesTheWholeImport)
{
    const std::string limit = "DXF import exceeds the configured point-count safety limit.";
    struct Case {
        const char* name;
        DxfWriter entities;
        std::uint64_t maxPoints;
    };
    // Counts at spacing 1: the point and line make 1 + 11 = 12 against 10. The open polyline makes
    // 1 + 5 + 5 = 11 against 10. The triangle has 9 lamps before closing, and its closing side of
    // 5.66 takes 6 steps and adds 5 more, 14 against 12. The line from -1e308 to 1e308 has a
    // length beyond the double range, and must be refused rather than turned into a bogus count.
    std::vector<Case> cases;
    cases.push_back({"line of 11 lamps after a fitting point", DxfWriter().pair(0, "POINT").pair(10, "0").pair(20, "0").line(0, 0, 10, 0), 10});
    cases.push_back({"circle of 8 lamps", DxfWriter().circle(0, 0, 0.1), 7});
    cases.push_back({"huge circle", DxfWriter().circle(0, 0, 1e300), 2'000'000});
    cases.push_back({"line across the double range", DxfWriter().line(-1e308, 0, 1e308, 0), 2'000'000});
    cases.push_back({"polyline whose segments add up", DxfWriter().polyline({{0, 0}, {5, 0}, {10, 0}}, false), 10});
    cases.push_back({"closed polyline whose closing goes over", DxfWriter().polyline({{0, 0}, {4, 0}, {4, 4}}, true), 12});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        DxfImportOptions options = geometry(1.0);
        options.maxPoints = c.maxPoints;
        const std::string text = DxfWriter().entities().text() + c.entities.text() + DxfWriter().finish().text();
        const DxfImportResult result = importDxfEntities(text, options);
        EXPECT_EQ(result.error, limit);
        EXPECT_TRUE(result.lines.empty());
    }
    // The limit is inclusive: 11 lamps with a budget of 11 pass.
    DxfImportOptions exact = geometry(1.0);
    exact.maxPoints = 11;
    EXPECT_EQ(importDxfEntities(DxfWriter().entities().line(0, 0, 10, 0).finish().text(), exact).error, "");
}

// The line from 0 to 1999999 at spacing 1 gives 2,000,000 lamps, a number the point budget lets
// through, so the refusal has to come from the size of the labels.
TEST(DxfGeometryImport, LongLayerNamesOnManyLampsAreRefusedBeforeCopying)
{
    // Every lamp carries the layer name: 2,000,000 copies of a 1 MiB name would need terabytes.
    DxfWriter dxf;
    dxf.entities().pair(0, "LINE").pair(8, std::string(1 << 20, 'L')).pair(10, "0").pair(20, "0").pair(11, "1999999")
        .pair(21, "0").finish();
    const DxfImportResult result = sample(dxf);
    EXPECT_EQ(result.error, kDxfOutOfMemoryMessage);
    EXPECT_TRUE(result.lines.empty());
}

// Shows the order of the option checks as well as the checks: mode first, then spacing and radius
// in geometry mode only, then the point count in both modes. Rows with two bad options settle
// which message wins.
TEST(DxfImportOptions, RefusedOptionsTable)
{
    // A valid drawing, so each refusal stems from the options. In the last row the options pass,
    // and lamp mode gets as far as finding no port labels in it.
    const std::string text = DxfWriter().entities().line(0, 0, 1, 0).finish().text();
    struct Case {
        const char* name;
        DxfImportMode mode;
        double spacing;
        double radius;
        std::uint64_t maxPoints;
        const char* error;
    };
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    const char* shape = "DXF spacing and point radius must be finite and positive.";
    const char* range = "DXF maximum point count is outside the supported safety range.";
    const std::vector<Case> cases{
        {"spacing 0", DxfImportMode::GeometrySampling, 0, 1, 10, shape},
        {"spacing nan", DxfImportMode::GeometrySampling, nan, 1, 10, shape},
        {"radius infinite", DxfImportMode::GeometrySampling, 1, inf, 10, shape},
        {"radius negative", DxfImportMode::GeometrySampling, 1, -1, 10, shape},
        {"no points, geometry", DxfImportMode::GeometrySampling, 1, 1, 0, range},
        {"too many points, geometry", DxfImportMode::GeometrySampling, 1, 1, 2'000'001, range},
        {"no points, lamps", DxfImportMode::Lamps, 1, 1, 0, range},
        {"too many points, lamps", DxfImportMode::Lamps, 1, 1, 2'000'001, range},
        {"spacing checked before points", DxfImportMode::GeometrySampling, 0, 1, 0, shape},
        {"unknown mode", static_cast<DxfImportMode>(2), 1, 1, 10, "Unsupported DXF import mode."},
        {"unknown negative mode", static_cast<DxfImportMode>(-1), 0, 0, 10, "Unsupported DXF import mode."},
        {"spacing unused in lamp mode", DxfImportMode::Lamps, 0, nan, 10,
         "No Cn-Pn port labels found. Lamp mode requires connected port TEXT/MTEXT; select Geometry Sampling "
         "explicitly for ordinary CAD contours."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DxfImportOptions options;
        options.mode = c.mode;
        options.spacing = c.spacing;
        options.pointRadius = c.radius;
        options.maxPoints = c.maxPoints;
        EXPECT_EQ(importDxfEntities(text, options).error, c.error);
    }
}

// A drawing of n group pairs: one POINT in ENTITIES, the rest comments.
std::string drawingOfPairs(std::size_t n)
{
    // Six pairs are written here and EOF is the seventh, so the loop from 6 to n - 2 adds n - 7
    // comments and the total is n. For n = 10 that is 6 + 3 + 1. n must be at least 7. Each
    // comment pair takes 6 bytes, hence the reserve.
    std::string text = DxfWriter().entities().pair(0, "POINT").pair(10, "0").pair(20, "0").endSection().text();
    text.reserve(text.size() + 6 * n);
    for (std::size_t i = 6; i < n - 1; ++i)
        text += "999\nx\n";
    return text + "0\nEOF\n";
}

// About `bytes` of text made of `unit` repeated, inside ENTITIES.
std::string repeatedEntities(std::string_view unit, std::uint64_t bytes, std::string_view tail = "0\nENDSEC\n0\nEOF\n")
{
    // Units are added only while the tail still fits, so the text never exceeds `bytes` and falls
    // short by less than one unit, provided the section header and the tail fit at all. That lets
    // callers ask for exactly the file limit. The reserve avoids regrowing a text of up to 128
    // MiB.
    std::string text = DxfWriter().entities().text();
    text.reserve(bytes + tail.size());
    while (text.size() + unit.size() + tail.size() <= bytes)
        text += unit;
    return text += tail;
}

TEST(DxfGeometryImport, FullSizeCadDrawingImportsWithinTheLampBudget)
{
    // More than 4,000,000 pairs, as any CAD drawing near 128 MiB has: geometry sampling reads
    // it whole, while lamp mode keeps its own pair limit.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("plan.dxf"));
    test::CadDrawingStats drawn;
    {
        std::string text;
        // The text lives only in the inner scope, so its 128 MiB are released before the import
        // reads the file.
        text.reserve(kDxfMaxFileBytes);
        drawn = test::writeCadGeometryDrawing(text, kDxfMaxFileBytes);
        ASSERT_GT(text.size(), kDxfMaxFileBytes - 4096);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // on disk when the import opens it.
        std::ofstream(path.toStdString(), std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    // Guards the premise: if the generated drawing had fewer pairs than lamp mode allows, the
    // refusal at the end of the test would show nothing.
    ASSERT_GT(drawn.pairs, kDxfMaxGroupPairs);

    DxfImportOptions options = geometry(25.0);
    options.maxPoints = kDxfMaxPointBudget;
    const DxfImportResult result = importDxfFile(path, options);
    ASSERT_EQ(result.error, "");
    // The generator's own tallies are the reference. Arcs count as entities but are skipped, and
    // they are the only source of notes.
    EXPECT_EQ(result.entityCount, drawn.lines + drawn.polylines + drawn.circles + drawn.arcs);
    EXPECT_EQ(result.importedCount, drawn.lines + drawn.polylines + drawn.circles);
    EXPECT_EQ(result.skippedCount, drawn.arcs);
    EXPECT_EQ(result.notes, std::vector<std::string>{"Skipped unsupported DXF entity ARC (" + std::to_string(drawn.arcs)
                                                     + ")."});
    ASSERT_EQ(result.lines.size(), result.importedCount);
    std::uint64_t lamps = 0;
    // With this many lines only cheap checks run on each: ids without gaps, a known layer as the
    // name, and a lamp total that must equal the reported one. ASSERT stops at the first bad line
    // instead of reporting thousands.
    for (std::size_t i = 0; i < result.lines.size(); ++i) {
        const LightGraph& line = result.lines[i];
        ASSERT_EQ(line.id, static_cast<std::int32_t>(i));
        ASSERT_NE(std::find(test::cadLayers().begin(), test::cadLayers().end(), line.name), test::cadLayers().end());
        lamps += line.points.size();
    }
    EXPECT_EQ(lamps, result.pointCount);
    EXPECT_LE(result.pointCount, kDxfMaxPointBudget);
    // Whether the last line is open or closed depends on what the generator wrote last, so it is
    // read from the line itself: as many edges as lamps means closed.
    expectChain(result.lines.back(), result.lines.back().edges.size() == result.lines.back().points.size());

    // The same file with default options, which select lamp mode, is refused for its number of
    // pairs.
    EXPECT_EQ(importDxfFile(path, DxfImportOptions{}).error, kDxfGroupPairLimitMessage);
}

TEST(DxfGeometryImport, MalformedPairsOutrankSamplingFailures)
{
    // Every pair is read before a sampling failure is reported, as when the whole file was split
    // into pairs first: a malformed pair anywhere, even after EOF, is the error, and nothing of
    // the sampling stays.
    const std::string overBudget = DxfWriter().entities().pair(0, "ARC").line(0, 0, 10, 0).finish().text();
    const std::string noneSupported = DxfWriter().entities().pair(0, "ARC").finish().text();
    const std::string longName = DxfWriter().entities().pair(0, "LINE").pair(8, std::string(1 << 20, 'L'))
        .pair(10, "0").pair(20, "0").pair(11, "1999999").pair(21, "0").finish().text();
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t maxPoints;
        std::string error;
    };
    const std::vector<Case> cases{
        {"point budget, then a bad code after EOF", overBudget + "x\ny\n", 10, "Invalid DXF group code at line 21."},
        {"point budget, then a code without value", overBudget + "999", 10,
         "DXF ended without a value for group code at line 21."},
        {"point budget, then a blank last line", overBudget + "\n", 10,
         "DXF ended without a value for group code at line 21."},
        {"nothing supported, then a bad code", noneSupported + "1x\ny\n", 10, "Invalid DXF group code at line 11."},
        {"label memory, then a bad code", longName + "x\ny\n", kDxfMaxPointBudget, "Invalid DXF group code at line 21."},
        {"bad code inside an entity", DxfWriter().entities().line(0, 0, 10, 0).pair(0, "POINT").text() + "ten\n0\n",
         10, "Invalid DXF group code at line 17."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DxfImportOptions options = geometry(1.0);
        options.maxPoints = c.maxPoints;
        // Besides the message, the notes and counters must be back to empty and zero, though the
        // walk had already passed an ARC or made its way to the budget.
        const DxfImportResult result = importDxfEntities(c.text, options);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.lines.empty());
        EXPECT_TRUE(result.notes.empty());
        EXPECT_EQ(result.entityCount, 0u);
        EXPECT_EQ(result.pointCount, 0u);
    }

    // Without one, the sampling failure stands, with the notes and counters it reached (the
    // unsupported-type summaries come only after a complete walk).
    DxfImportOptions options = geometry(1.0);
    options.maxPoints = 10;
    // Four entities in order: an ARC (skipped), a LINE without all its coordinates (skipped with a
    // note), a LINE of 2 lamps (imported) and a LINE of 11, which would bring the total to 13
    // against 10. The last is counted as met but neither as skipped nor as imported, so the
    // counters read 4, 2 and 1, with 2 lamps.
    const DxfImportResult failed = importDxfEntities(
        DxfWriter().entities().pair(0, "ARC").pair(0, "LINE").pair(10, "0").line(0, 0, 1, 0).line(0, 0, 10, 0).finish().text(),
        options);
    EXPECT_EQ(failed.error, "DXF import exceeds the configured point-count safety limit.");
    EXPECT_TRUE(failed.lines.empty());
    EXPECT_EQ(failed.notes, std::vector<std::string>{"Skipped LINE with incomplete coordinates."});
    EXPECT_EQ(failed.entityCount, 4u);
    EXPECT_EQ(failed.skippedCount, 2u);
    EXPECT_EQ(failed.importedCount, 1u);
    EXPECT_EQ(failed.pointCount, 2u);
}

// Runs in a forked child: caps the address space `headroom` above what the child holds once
// the text is built, imports it and tells through the exit code whether the result's error
// was the expected one (with no lines).
int importUnderMemoryCap(const std::string& text, DxfImportMode mode, std::string_view expected,
                         rlim_t headroom = rlim_t{48} << 20)
{
    // The first number in statm is the size of the whole address space in pages, which is what
    // RLIMIT_AS limits. The cap has to be relative to it, because the text alone may already take
    // 128 MiB.
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    // Codes 2 and 3 mark a failure to set up the cap, apart from 1 for an unexpected import
    // result, so the exit status tells which one happened.
    if (pages == 0)
        return 2;
    const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + headroom;
    // Both the soft and the hard limit are set, and they stay for the rest of the process. This
    // must therefore run only in a child that is about to exit.
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 3;
    DxfImportOptions options = geometry();
    options.mode = mode;
    const DxfImportResult result = importDxfEntities(text, options);
    // The parent sees nothing but the exit code, so the actual message goes to stderr to make a
    // failure readable.
    if (result.error != expected)
        std::fprintf(stderr, "error: %s\n", result.error.c_str());
    // The second condition ties lines to the outcome: with an error expected there must be none,
    // and with "" expected there must be some.
    return result.error == expected && result.lines.empty() == !expected.empty() ? 0 : 1;
}

TEST(DxfImportDeathTest, MemoryExhaustionBecomesAnError)
{
    // In this style the child starts the test program afresh and runs this test up to its own
    // EXPECT_EXIT, so it does not inherit the memory state of tests that ran earlier. The drawing
    // passed as an argument is built in the child before the cap is measured.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Lamp mode holds every pair: 4,000,000 of them do not fit in 48 MiB.
    EXPECT_EXIT(std::exit(importUnderMemoryCap(drawingOfPairs(kDxfMaxGroupPairs - 10), DxfImportMode::Lamps,
                                               kDxfOutOfMemoryMessage)),
                testing::ExitedWithCode(0), "");
    // Geometry sampling holds one entity's pairs: 128 MiB of tiny pairs read in a few MiB.
    const std::string onePoint = "0\nPOINT\n10\n0\n20\n0\n0\nENDSEC\n0\nEOF\n";
    // The file is nearly all comments with one POINT at the end. The expected "" means this must
    // succeed under the same cap that lamp mode fails under.
    EXPECT_EXIT(std::exit(importUnderMemoryCap(repeatedEntities("999\nx\n", kDxfMaxFileBytes, onePoint),
                                               DxfImportMode::GeometrySampling, "")),
                testing::ExitedWithCode(0), "");
    // 128 MiB of tiny POINTs make more one-lamp lines than fit, which ends in the message, not a
    // crash; a malformed last pair still outranks it.
    const std::string points = "0\nPOINT\n10\n0\n20\n0\n";
    // One POINT takes 18 bytes of text, so the file holds over 7 million of them, and the 48 MiB
    // of headroom run out before any other limit is reported.
    EXPECT_EXIT(std::exit(importUnderMemoryCap(repeatedEntities(points, kDxfMaxFileBytes), DxfImportMode::GeometrySampling,
                                               kDxfOutOfMemoryMessage)),
                testing::ExitedWithCode(0), "");
    // Wrapped in a lambda because the expected message contains a line number that is known only
    // once the text has been built.
    EXPECT_EXIT(std::exit([&] {
                    const std::string text = repeatedEntities(points, kDxfMaxFileBytes, "x\ny\n");
                    // The text ends with a line feed, so the number of line feeds equals the
                    // number of lines. The bad code "x" is on the last line but one, hence the
                    // minus 1.
                    const auto badLine = std::count(text.begin(), text.end(), '\n') - 1;
                    return importUnderMemoryCap(text, DxfImportMode::GeometrySampling,
                                                "Invalid DXF group code at line " + std::to_string(badLine) + ".");
                }()),
                testing::ExitedWithCode(0), "");
}

TEST(DxfImportFile, MissingFileAndDirectoryAreReportedNotThrown)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("missing.dxf"));
    const DxfImportResult absent = importDxfFile(missing, geometry());
    // The system's reason follows the prefix and varies, so the test asks only that the message
    // starts with the prefix (rfind at position 0) and that something comes after it.
    const std::string prefix = "Cannot open " + missing.toStdString() + ": ";
    EXPECT_EQ(absent.error.rfind(prefix, 0), 0u) << absent.error;
    EXPECT_GT(absent.error.size(), prefix.size());

    // A directory may fail on opening or on reading, depending on the platform, so only the word
    // common to both messages is checked.
    const DxfImportResult folder = importDxfFile(dir.path(), geometry());
    EXPECT_EQ(folder.error.rfind("Cannot ", 0), 0u) << folder.error;
}

// Writes a drawing padded with one long comment to exactly `size` bytes.
void writePaddedDrawing(const QString& path, std::uint64_t size)
{
    // The leading line feed ends the padding comment; without it the first group code would become
    // part of the comment's value. The drawing suits both modes: a label, a line and a circle
    // wired together for lamp mode, and a LINE and a CIRCLE to sample in geometry mode.
    const std::string body = "\n" + DxfWriter().entities().label(0, 0, "C1-P1").line(0, 0, 10, 0).circle(10, 0, 1)
        .finish().text();
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << "999\n";
    const std::string chunk(1 << 20, 'x');
    // The 4 bytes are the "999\n" already written. `size` must be at least 4 plus the body, as the
    // subtraction is unsigned. The padding goes out in 1 MiB blocks, so the whole file is never
    // held in memory here.
    std::uint64_t padding = size - 4 - body.size();
    while (padding > 0) {
        const auto n = std::min<std::uint64_t>(padding, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        padding -= n;
    }
    out << body;
}

TEST(DxfImportFile, ExactlyTheSizeLimitIsReadAndOneByteMoreIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("limit.dxf"));
    // The size is checked before importing, so that a mistake in the padding arithmetic cannot
    // pass for a result about the limit.
    writePaddedDrawing(path, kDxfMaxFileBytes);
    ASSERT_EQ(QFile(path).size(), static_cast<qint64>(kDxfMaxFileBytes));

    DxfImportOptions lamps;
    const DxfImportResult lampResult = importDxfFile(path, lamps);
    EXPECT_EQ(lampResult.error, "");
    EXPECT_EQ(lampResult.pointCount, 1u);
    const DxfImportResult geometryResult = importDxfFile(path, geometry(1.0));
    EXPECT_EQ(geometryResult.error, "");
    // The line of length 10 gives 11 lamps and the circle of radius 1 gives the minimum of 8; the
    // label adds none.
    EXPECT_EQ(geometryResult.pointCount, 11u + 8u);

    // One more byte is enough for the refusal in both modes, whatever that byte holds, since the
    // size outranks the contents.
    ASSERT_TRUE(QFile::resize(path, static_cast<qint64>(kDxfMaxFileBytes) + 1));
    EXPECT_EQ(importDxfFile(path, lamps).error, kDxfFileTooLargeMessage);
    EXPECT_EQ(importDxfFile(path, geometry()).error, kDxfFileTooLargeMessage);
}

// A read function over `text` that hands out at most `most` bytes a call, like a pipe or a slow
// disk, then fails at `failAt` bytes when that is below the text's size.
DxfPairFeed::Read readInBits(const std::string& text, std::size_t most,
                             std::size_t failAt = std::numeric_limits<std::size_t>::max())
{
    // The position is shared, so copies of the returned function go on from the same place instead
    // of starting over. `text` is held by reference and must outlive the function.
    auto at = std::make_shared<std::size_t>(0);
    return [&text, most, failAt, at](char* into, std::size_t bytes) -> std::int64_t {
        if (*at >= failAt)
            return -1;
        // Bytes before failAt are still handed out, and the next call then returns -1: with failAt
        // 3000 and 100 bytes a call, 30 calls succeed and the 31st fails. At the end of the text n
        // is 0, which stands for the end of input. Neither subtraction can wrap, as the position
        // never passes either bound.
        const std::size_t n = std::min({bytes, most, text.size() - *at, failAt - *at});
        std::memcpy(into, text.data() + *at, n);
        *at += n;
        return static_cast<std::int64_t>(n);
    };
}

// The reader over the whole text is the reference. The feed must give the same codes, values, line
// numbers and final error, wherever a read happens to end.
TEST(DxfPairFeed, GivesThePairsAndErrorsOfTheWholeText)
{
    // Together these put the end of a read inside a code, between CR and LF, before a missing
    // final line feed and inside a value of 5000 bytes, far longer than the feed's 16-byte piece.
    const std::vector<std::pair<const char*, std::string>> texts{
        {"plain", DxfWriter().entities().line(0, 0, 10, 0).finish().text()},
        {"CRLF, right-aligned codes", "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n 10\r\n1.5\r\n  0\r\nEOF\r\n"},
        {"no line feed after the last value", "0\nSECTION\n2\nENTITIES\n0\nEOF"},
        {"code without value", "0\nSECTION\n999"},
        {"code line without its line feed", "0\nSECTION\n  99"},
        {"blank last line", "0\nSECTION\n\n"},
        {"invalid code", "0\nSECTION\n1x\ny\n0\nEOF\n"},
        {"code beyond 32 bits", "0\nSECTION\n99999999999\ny\n"},
        {"long value", "999\n" + std::string(5000, 'v') + "\n0\nEOF\n"},
        {"empty", ""},
    };
    for (const auto& [name, text] : texts) {
        DxfPairReader whole(text);
        std::vector<DxfPair> expected;
        for (DxfPair pair; whole.next(pair);)
            expected.push_back(pair);
        // Reads of one byte split the text everywhere; reads of 1 MiB offer more than a piece at a
        // time. 3 and 7 do not divide 16, so the reads do not line up with the pieces.
        for (const std::size_t bits : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(name) + ", reads of " + std::to_string(bits));
            DxfPairFeed feed(readInBits(text, bits), kDxfMaxFileBytes + 1, 16);
            std::size_t i = 0;
            for (DxfPair pair; feed.next(pair); ++i) {
                // Must stop here when the feed gives too many pairs, because the lines below index
                // `expected`. Too few are caught by the count after the loop.
                ASSERT_LT(i, expected.size());
                EXPECT_EQ(pair.code, expected[i].code);
                EXPECT_EQ(pair.line, expected[i].line);
                EXPECT_EQ(pair.value, expected[i].value);
            }
            EXPECT_EQ(i, expected.size());
            EXPECT_EQ(feed.error(), whole.error());
            EXPECT_FALSE(feed.readFailed());
            EXPECT_FALSE(feed.reachedLimit());
        }
    }
}

TEST(DxfPairFeed, AFailedReadOrTheSizeLimitIsKnownEvenAfterAMalformedPair)
{
    // Both outrank any pair's error, as when the file was read whole before it was split.
    const std::string text = "x\ny\n" + std::string(4096, '\n');
    struct Case {
        const char* name;
        std::size_t failAt;
        std::uint64_t limit;
        bool readFailed;
        bool reachedLimit;
    };
    for (const Case& c : {Case{"read fails late", 3000, kDxfMaxFileBytes + 1, true, false},
                          Case{"file reaches the limit", SIZE_MAX, 2000, false, true},
                          Case{"neither", SIZE_MAX, kDxfMaxFileBytes + 1, false, false}}) {
        SCOPED_TRACE(c.name);
        DxfPairFeed feed(readInBits(text, 100, c.failAt), c.limit, 64);
        DxfPair pair;
        EXPECT_FALSE(feed.next(pair));
        EXPECT_EQ(feed.error(), "Invalid DXF group code at line 1.");
        feed.readToEnd();
        EXPECT_EQ(feed.readFailed(), c.readFailed);
        EXPECT_EQ(feed.reachedLimit(), c.reachedLimit);
    }
}

// Coordinates are compared exactly, with no tolerance, since the routes are meant to do the same
// arithmetic on the same numbers. Edges are compared by count only. The ASSERTs on sizes protect
// the indexing that follows them.
void expectSameImport(const DxfImportResult& got, const DxfImportResult& expected)
{
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(got.notes, expected.notes);
    EXPECT_EQ(got.entityCount, expected.entityCount);
    EXPECT_EQ(got.importedCount, expected.importedCount);
    EXPECT_EQ(got.skippedCount, expected.skippedCount);
    EXPECT_EQ(got.pointCount, expected.pointCount);
    ASSERT_EQ(got.lines.size(), expected.lines.size());
    for (std::size_t i = 0; i < got.lines.size(); ++i) {
        const LightGraph& a = got.lines[i];
        const LightGraph& b = expected.lines[i];
        ASSERT_EQ(a.id, b.id);
        ASSERT_EQ(a.name, b.name);
        ASSERT_EQ(a.layerId, b.layerId);
        ASSERT_EQ(a.points.size(), b.points.size()) << "line " << i;
        for (std::size_t k = 0; k < a.points.size(); ++k) {
            ASSERT_EQ(a.points[k].x, b.points[k].x) << "line " << i;
            ASSERT_EQ(a.points[k].y, b.points[k].y) << "line " << i;
            ASSERT_EQ(a.points[k].label, b.points[k].label) << "line " << i;
        }
        ASSERT_EQ(a.edges.toVector().size(), b.edges.toVector().size());
    }
}

TEST(DxfGeometryImport, ReadInPiecesImportsAsTheWholeText)
{
    // A CAD plan with a polyline larger than a piece and a long layer name: entities straddle
    // every piece boundary, and the one too large for a piece makes the window grow.
    std::string text;
    test::CadDxfWriter cad(text);
    cad.begin(test::cadLayers());
    std::vector<std::pair<double, double>> vertices;
    for (int i = 0; i < 3000; ++i)
        vertices.emplace_back(i * 3.0, (i % 7) * 2.0);
    cad.polyline(std::string(300, 'P'), vertices, true);
    cad.end();
    std::string plan;
    test::writeCadGeometryDrawing(plan, 3 << 20);
    // The marker is 10 bytes long with its CRLF, so this is the offset of the plan's first entity.
    // The slice taken runs up to the last ENDSEC and goes in ahead of the large polyline, which
    // leaves one valid ENTITIES section with the polyline last.
    const std::size_t entities = plan.find("ENTITIES\r\n") + 10;
    text.insert(text.find("ENTITIES\r\n") + 10, plan.substr(entities, plan.rfind("  0\r\nENDSEC") - entities));

    const DxfImportResult whole = importDxfEntities(text, geometry(3.0));
    ASSERT_EQ(whole.error, "");
    // Makes sure the insertion worked: with only the polyline in the text, the comparisons below
    // would cover a single line.
    ASSERT_GT(whole.lines.size(), 5000u);
    for (const std::size_t piece : {std::size_t{64}, std::size_t{4096}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        DxfPairFeed feed(readInBits(text, 1000), kDxfMaxFileBytes + 1, piece);
        // The reads of 1000 bytes are larger than one piece size and smaller than the other, so a
        // piece is filled both from part of a read and from several reads.
        expectSameImport(importGeometryDxf(feed, text.size(), geometry(3.0)), whole);
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("plan.dxf"));
    std::ofstream(path.toStdString(), std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    expectSameImport(importDxfFile(path, geometry(3.0)), whole);

    // A malformed pair past EOF still outranks everything, read from the file too.
    std::ofstream(path.toStdString(), std::ios::binary | std::ios::app) << "x\ny\n";
    const DxfImportResult malformed = importDxfFile(path, geometry(3.0));
    EXPECT_EQ(malformed.error, importDxfEntities(text + "x\ny\n", geometry(3.0)).error);
    EXPECT_EQ(malformed.error.rfind("Invalid DXF group code at line ", 0), 0u);
    EXPECT_TRUE(malformed.lines.empty());
}

// Each call overwrites the same file, so a path returned earlier points to the newest drawing. The
// file goes when `dir` is destroyed.
QString writeDrawingFile(const QTemporaryDir& dir, const std::string& text)
{
    const QString path = dir.filePath(QStringLiteral("drawing.dxf"));
    std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    return path;
}

// Named for the mode because the tests rely on the default options selecting it; they loop over
// this and geometry().
DxfImportOptions lampMode() { return DxfImportOptions{}; }

// The import of the text from memory and from a file agree on the refusal.
void expectRefused(const QTemporaryDir& dir, const std::string& text, const DxfImportOptions& options,
                   const std::string& error)
{
    const DxfImportResult inMemory = importDxfEntities(text, options);
    EXPECT_EQ(inMemory.error, error);
    EXPECT_TRUE(inMemory.lines.empty());
    const DxfImportResult fromFile = importDxfFile(writeDrawingFile(dir, text), options);
    EXPECT_EQ(fromFile.error, error) << "from a file";
    EXPECT_TRUE(fromFile.lines.empty());
}

TEST(DxfImport, DrawingsThatDidNotEndAreRefusedInBothModes)
{
    // Wired for lamp mode; the last value is a polyline's y of 12.345.
    const std::string entities = DxfWriter().entities().label(0, 0, "C1-P1").line(0, 0, 10, 0).circle(10, 0, 1)
        .pair(0, "LWPOLYLINE").pair(10, "0").pair(20, "5").pair(10, "3").pair(20, "12.345").text();
    // The same entities with a proper end. It must import in both modes, so that the refusals
    // below can only come from the missing end.
    const std::string complete = entities + DxfWriter().finish().text();
    const std::string incomplete(kDxfIncompleteMessage);
    // The code line of the last y, cut to "2", is the file's last line.
    const std::string cutCode = entities.substr(0, entities.rfind("20\n12.345") + 1);
    const std::string cutCodeLine = std::to_string(std::count(cutCode.begin(), cutCode.end(), '\n') + 1);
    struct Case {
        const char* name;
        std::string text;
        std::string lampError;
        std::string geometryError;
    };
    // Cutting the last 3 bytes turns "12.345" into "12.3", still a valid number, so only the
    // missing end betrays the cut. The two modes word a code without a value differently, and lamp
    // mode has its own message for an EOF inside ENTITIES. A drawing without an ENTITIES section
    // counts as incomplete even when it has its EOF.
    const std::vector<Case> cases{
        {"cut after an entity", entities, incomplete, incomplete},
        {"cut inside the last number", entities.substr(0, entities.size() - 3), incomplete, incomplete},
        {"cut inside a code line", cutCode, "DXF missing group value at line " + cutCodeLine + ".",
         "DXF ended without a value for group code at line " + cutCodeLine + "."},
        {"cut after ENDSEC", entities + DxfWriter().endSection().text(), incomplete, incomplete},
        {"EOF while ENTITIES is open", entities + DxfWriter().eof().text(), "DXF EOF before ENDSEC.", incomplete},
        {"no ENTITIES", DxfWriter().section("HEADER").pair(9, "$INSUNITS").pair(70, "4").finish().text(), incomplete,
         incomplete},
        {"empty", "", incomplete, incomplete},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const DxfImportOptions& options : {lampMode(), geometry()}) {
        const bool lamps = options.mode == DxfImportMode::Lamps;
        SCOPED_TRACE(lamps ? "lamp mode" : "geometry mode");
        const DxfImportResult whole = importDxfEntities(complete, options);
        ASSERT_EQ(whole.error, "");
        // Lamp mode finds the single wired lamp. Geometry mode counts 11 for the line, 8 for the
        // circle and 9 for the polyline, whose length of about 7.93 rounds up to 8 steps.
        EXPECT_EQ(whole.pointCount, lamps ? 1u : 11u + 8u + 9u);
        EXPECT_EQ(importDxfFile(writeDrawingFile(dir, complete), options).pointCount, whole.pointCount);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            expectRefused(dir, c.text, options, lamps ? c.lampError : c.geometryError);
            if (lamps)
                continue;
            // The walk's own check, with nothing looked at ahead, refuses the same.
            DxfPairFeed feed(readInBits(c.text, 7), kDxfMaxFileBytes + 1, 16);
            const DxfImportResult walked = importGeometryDxf(feed, c.text.size(), options);
            EXPECT_EQ(walked.error, c.geometryError) << "walked from a feed";
            EXPECT_TRUE(walked.lines.empty());
        }
    }
}

TEST(DxfGeometryImport, ADrawingThatDidNotEndIsRefusedBeforeItsEntitiesAreSampled)
{
    // Each drawing, complete, fails in sampling; cut off, it fails as cut off.
    struct Case {
        const char* name;
        std::string entities;
        std::uint64_t maxPoints;
        std::string samplingError;
    };
    const std::vector<Case> cases{
        {"lamps beyond the budget", DxfWriter().line(0, 0, 5, 0).line(0, 0, 10, 0).text(), 10,
         "DXF import exceeds the configured point-count safety limit."},
        {"a layer name too long for its lamps",
         DxfWriter().pair(0, "LINE").pair(8, std::string(1 << 20, 'L')).pair(10, "0").pair(20, "0")
             .pair(11, "1999999").pair(21, "0").text(),
         kDxfMaxPointBudget, std::string(kDxfOutOfMemoryMessage)},
        {"nothing supported", DxfWriter().pair(0, "ARC").pair(10, "0").text(), 10,
         "DXF contains no supported LINE, CIRCLE, LWPOLYLINE or POINT entities."},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DxfImportOptions options = geometry(1.0);
        options.maxPoints = c.maxPoints;
        const std::string cut = DxfWriter().entities().text() + c.entities;
        // Confirms that the complete drawing does fail in sampling, so the different message for
        // the cut one shows which check comes first.
        EXPECT_EQ(importDxfEntities(cut + DxfWriter().finish().text(), options).error, c.samplingError);
        // Cut once with ENTITIES still open and once after ENDSEC with only the EOF missing; both
        // count as not ended.
        for (const std::string& text : {cut, cut + DxfWriter().endSection().text()}) {
            const DxfImportResult inMemory = importDxfEntities(text, options);
            EXPECT_EQ(inMemory.error, kDxfIncompleteMessage);
            // No notes and no lamps show that the walk did not start. In the first case, sampling
            // would have placed the 6 lamps of the shorter line before the budget stopped it.
            EXPECT_TRUE(inMemory.notes.empty());
            EXPECT_EQ(inMemory.pointCount, 0u);
            EXPECT_EQ(importDxfFile(writeDrawingFile(dir, text), options).error, kDxfIncompleteMessage);
        }
    }
}

TEST(DxfGeometryImport, ACompleteDrawingWithPairsAfterItsEndImportsAsWithout)
{
    const std::string plain = DxfWriter().entities().line(0, 0, 3, 0).circle(1, 1, 2).finish().text();
    const DxfImportResult expected = importDxfEntities(plain, geometry());
    ASSERT_EQ(expected.error, "");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The second tail is a LINE with no more than an x. Inside ENTITIES it would be counted and
    // skipped with a note, so identical notes and counters show that it was not taken as an
    // entity.
    for (const std::string& tail : {std::string("999\nwritten after the end\n"),
                                    DxfWriter().pair(0, "LINE").pair(10, "0").text()}) {
        SCOPED_TRACE(tail);
        expectSameImport(importDxfEntities(plain + tail, geometry()), expected);
        expectSameImport(importDxfFile(writeDrawingFile(dir, plain + tail), geometry()), expected);
    }
}

TEST(DxfImport, BinaryDxfIsRefusedInBothModes)
{
    const char header[] = "AutoCAD Binary DXF\r\n\x1a\0\0SECTION\0\x02\0HEADER\0\0\0ENDSEC\0\0\0EOF";
    // The length is given explicitly because the header contains zero bytes; built from the
    // pointer alone, the string would end at the first of them.
    const std::string binary(header, sizeof header);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const DxfImportOptions& options : {lampMode(), geometry()}) {
        SCOPED_TRACE(options.mode == DxfImportMode::Lamps ? "lamp mode" : "geometry mode");
        expectRefused(dir, binary, options, std::string(kDxfBinaryMessage));
    }
}

TEST(DxfImportFile, TextBeyondTheLimitIsRefusedInMemoryToo)
{
    const std::string text(kDxfMaxFileBytes + 1, '\n');
    EXPECT_EQ(importDxfEntities(text, geometry()).error, kDxfFileTooLargeMessage);
}

// The import by chunks on several threads.

DxfReadAt readAt(const std::string& text)
{
    // Keeps no position: each call names its offset, so several threads can read at once. It
    // returns fewer bytes near the end and 0 past it. `text` is held by reference and must outlive
    // the function.
    return [&text](char* into, std::size_t bytes, std::uint64_t offset) -> std::int64_t {
        if (offset >= text.size())
            return 0;
        const std::size_t n = std::min<std::size_t>(bytes, text.size() - offset);
        std::memcpy(into, text.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

// An empty optional means that the chunks could not settle the result and the whole walk has to;
// it is not an error in itself. The size passed is the text's real one; tests that need a wrong
// size call the import directly.
std::optional<DxfImportResult> inChunks(const std::string& text, std::size_t chunkBytes, unsigned threads,
                                        const DxfImportOptions& options = geometry())
{
    return importGeometryDxfInChunks(readAt(text), text.size(), options, DxfChunking{chunkBytes, threads});
}

// Drawings whose every byte is a chunk boundary somewhere in the test below: values that read as
// group codes (layer "0", a text "  0"), sections before and after ENTITIES with entities in them,
// notes, unsupported types, a polyline longer than a chunk, lines of more lamps than a leaf holds,
// CRLF, and no line feed at the end.
std::vector<std::pair<const char*, std::string>> importableDrawings()
{
    std::vector<std::pair<double, double>> zigzag;
    for (int i = 0; i < 40; ++i)
        zigzag.emplace_back(i * 2.0, (i % 2) * 3.0);
    std::string cad;
    test::CadDxfWriter writer(cad);
    writer.begin(test::cadLayers());
    writer.line("0", 0, 0, 3, 4);
    // A layer named "0" and a text of "  0" put lines in the file that look just like the code
    // that opens an entity. A chunk starting in the middle has to work out which lines are codes
    // and which are values.
    writer.text("0", 1, 1, "  0");
    writer.circle("A-WALL", 5, 5, 2);
    writer.polyline("LED-CONTOUR-SOUTH-FACADE", zigzag, true);
    writer.arc("S-GRID", 1, 1, 3, 0, 90);
    writer.line("E-LITE-LED", 1, 1, 1, 1);
    // 601 lamps here, and 377 in the ring after it (a circumference of 376.99 rounded up).
    writer.line("A-WALL", 0, 0, 600, 0); // lines longer than a leaf of lamps, open and closed
    writer.circle("S-GRID", 0, 0, 60);
    writer.end();
    std::string noFinalFeed = DxfWriter().entities().line(0, 0, 2, 0).pair(0, "POINT").pair(10, "1").pair(20, "2").finish().text();
    // Drops the line feed after EOF, so the last value ends with the text itself.
    noFinalFeed.pop_back();
    return {
        {"CAD drawing", cad},
        {"sections around ENTITIES with entities of their own",
         DxfWriter().section("BLOCKS").pair(0, "BLOCK").line(0, 0, 5, 0).pair(0, "EOF").endSection()
             .entities().line(0, 0, 1, 0).pair(0, "ARC").pair(0, "SPLINE").pair(0, "").pair(0, "SECTION")
             .pair(0, "LINE").pair(10, "0").pair(0, "POINT").pair(10, "0").pair(20, "0").endSection().section("OBJECTS").line(0, 0, 9, 0).endSection()
             .eof().pair(999, "after the end").text()},
        {"no line feed at the end", noFinalFeed},
    };
}

TEST(DxfChunkedImport, EveryChunkBoundaryImportsAsTheWholeText)
{
    for (const auto& [name, text] : importableDrawings()) {
        const DxfImportResult whole = importDxfEntities(text, geometry());
        ASSERT_EQ(whole.error, "") << name;
        // Trying each chunk size from 1 to 70 moves the boundaries through the text byte by byte.
        // At the small end, most chunks hold no complete pair, and one entity spans many chunks.
        for (std::size_t chunk = 1; chunk <= std::min<std::size_t>(text.size(), 70); ++chunk) {
            // One thread takes the chunks without any overlap in time; three let them finish out
            // of order, and the lines must still come out in drawing order with the same ids.
            for (const unsigned threads : {1u, 3u}) {
                SCOPED_TRACE(std::string(name) + ", chunks of " + std::to_string(chunk) + ", threads "
                             + std::to_string(threads));
                const std::optional<DxfImportResult> chunked = inChunks(text, chunk, threads);
                ASSERT_TRUE(chunked.has_value());
                expectSameImport(*chunked, whole);
            }
        }
    }
}

TEST(DxfChunkedImport, APlanInManyChunksImportsAsTheWholeText)
{
    std::string plan;
    test::writeCadGeometryDrawing(plan, 1 << 20);
    std::string segments;
    test::writeCadSegmentDrawing(segments, 1 << 20);
    for (const std::string* text : {&plan, &segments}) {
        const DxfImportResult whole = importDxfEntities(*text, geometry(3.0));
        ASSERT_EQ(whole.error, "");
        // 4093 is prime, so its boundaries drift against any regular pattern in the generated
        // text, while 1 MiB leaves about one chunk.
        for (const std::size_t chunk : {std::size_t{4093}, std::size_t{65536}, std::size_t{1} << 20}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk));
            const std::optional<DxfImportResult> chunked = inChunks(*text, chunk, 4, geometry(3.0));
            ASSERT_TRUE(chunked.has_value());
            expectSameImport(*chunked, whole);
        }
    }
}

// For a drawing that must fail, the chunked import returns nothing rather than a message of its
// own, so messages and line numbers have a single source, the whole walk.
TEST(DxfChunkedImport, WhatTheChunksCannotTellIsLeftToTheWholeWalk)
{
    const std::string good = DxfWriter().entities().line(0, 0, 2, 0).pair(0, "POINT").pair(10, "0").pair(20, "0").finish().text();
    DxfImportOptions fewPoints = geometry();
    // The LINE gives 3 lamps and the POINT one more, 4 against 3. Each entity fits alone, so the
    // excess shows only when the counts are added up, possibly across chunks.
    fewPoints.maxPoints = 3;
    struct Case {
        const char* name;
        std::string text;
        DxfImportOptions options;
    };
    const std::vector<Case> cases{
        {"bad code", good + "x\ny\n", geometry()},
        {"bad code inside", "0\nSECTION\n2\nENTITIES\n0\nLINE\n1x\ny\n" + good, geometry()},
        {"code without value", good + "999", geometry()},
        {"blank last line", good + "\n", geometry()},
        {"point budget", good, fewPoints},
        {"nothing supported", DxfWriter().entities().pair(0, "ARC").finish().text(), geometry()},
        {"EOF inside ENTITIES", DxfWriter().entities().line(0, 0, 1, 0).eof().text(), geometry()},
    };
    for (const Case& c : cases) {
        EXPECT_NE(importDxfEntities(c.text, c.options).error, "") << c.name;
        // From one byte per chunk up to the whole text in one, so giving up must not depend on
        // where the fault falls relative to a boundary.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{16}, c.text.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            EXPECT_FALSE(inChunks(c.text, chunk, 3, c.options).has_value());
        }
    }
}

TEST(DxfChunkedImport, AFileThatChangedWhileReadIsLeftToTheWholeWalk)
{
    // The last 7 bytes are "\n0\nEOF\n". The first call gives a size that leaves them out, and the
    // second promises them although the reads stop short. In both, size and contents disagree
    // about the end of the drawing.
    const std::string text = DxfWriter().entities().line(0, 0, 2, 0).finish().text();
    // The file as read is longer or shorter than its size said.
    EXPECT_FALSE(importGeometryDxfInChunks(readAt(text), text.size() - 7, geometry(), DxfChunking{8, 2}));
    const std::string cut = text.substr(0, text.size() - 7);
    EXPECT_FALSE(importGeometryDxfInChunks(readAt(cut), text.size(), geometry(), DxfChunking{8, 2}));
    // Fails on the first read, whatever the offset. This too ends in an empty optional, not in an
    // error of its own.
    const DxfReadAt failing = [](char*, std::size_t, std::uint64_t) -> std::int64_t { return -1; };
    EXPECT_FALSE(importGeometryDxfInChunks(failing, text.size(), geometry(), DxfChunking{8, 2}));
}

TEST(DxfChunkedImport, FilesLargerThanAChunkImportAsTheWholeTextWithTheSameErrors)
{
    std::string plan;
    // 9 MiB is meant to exceed one chunk of the importer's own size, so this goes through
    // importDxfFile with its default chunking instead of a size chosen by the test.
    test::writeCadGeometryDrawing(plan, 9 << 20);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("plan.dxf"));
    const auto write = [&](const std::string& text) {
        std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    write(plan);
    expectSameImport(importDxfFile(path, geometry(3.0)), importDxfEntities(plan, geometry(3.0)));

    // A malformed pair in the middle gives the whole walk's message and line.
    std::string malformed = plan;
    // The search starts at the halfway point, so that sound chunks lie on both sides of the fault.
    // The pattern includes the preceding line end, which makes sure that a whole code line is
    // matched.
    const std::size_t middle = malformed.find("\r\n  0\r\nLINE\r\n", malformed.size() / 2);
    ASSERT_NE(middle, std::string::npos);
    // Skips the 2 bytes of CRLF and replaces the code "  0" with three other characters. The
    // length and the line count do not change, so only the one code is wrong.
    malformed.replace(middle + 2, 3, "  Q");
    write(malformed);
    const DxfImportResult refused = importDxfFile(path, geometry(3.0));
    // The file import must give the same text, line number included, as the walk in memory. A
    // chunk by itself knows only line numbers counted from its own start.
    EXPECT_EQ(refused.error, importDxfEntities(malformed, geometry(3.0)).error);
    EXPECT_EQ(refused.error.rfind("Invalid DXF group code at line ", 0), 0u);
    EXPECT_TRUE(refused.lines.empty());
}

} // namespace
} // namespace orvane
