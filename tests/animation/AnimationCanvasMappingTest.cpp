/*
 * Checks how a project document becomes an animation canvas: a sampled rectangle, a size in pixels
 * and a signature of the layout. The tests build small documents, edit them, call
 * buildAnimationCanvasMapping and compare the mapping or the error text. With the sampling profile
 * disabled the lamps define the rectangle; an enabled profile supplies its own, and a template on
 * it sets the pixel size. The signature is computed a second time here, which pins the order of
 * the bytes as well as the hash.
 */
#include "animation/AnimationCanvasMapping.h"

#include "model/ProjectLimits.h"
#include "model/TemplateMapping.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>

#include <functional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::errorOf;
using test::lamp;
using test::line;

struct Spot {
    double x;
    double y;
    double radius;
};

ProjectDocument documentWithLamps(const std::vector<Spot>& spots)
{
    // The line starts with no lamps of its own, so the spots are the whole layout, and an empty
    // list leaves nothing to measure.
    LightGraph graph = line(1, 1, 0);
    std::uint64_t id = 1;
    for (const Spot& spot : spots)
        graph.points.push_back(lamp(id++, spot.x, spot.y, spot.radius));
    return test::documentWith({graph});
}

// A cell reads lamp id, the lamp's x and y, then column and row: {20, 0, 6, 3, 4} puts lamp 20,
// which stands at (0, 6), in column 3, row 4.
std::shared_ptr<const TemplateMapping> templateOf(std::int32_t columns, std::int32_t rows,
                                                  std::vector<TemplateMappingCell> cells)
{
    auto mapping = std::make_shared<TemplateMapping>();
    mapping->columns = columns;
    mapping->rows = rows;
    mapping->cells = std::move(cells);
    return mapping;
}

// What a Qt data stream of version 22 writes for the signed values, hashed by Qt.
std::string dataStreamSignature(const ProjectDocument& document, const AnimationCanvasMapping& mapping)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(22);
    const SamplingProfile& rect = mapping.sampling;
    // The order is part of the signature: canvas size, rectangle, lamps line by line, then
    // template cells. The types matter too, as Qt writes a QSize as two 32-bit integers and a
    // double in eight bytes.
    out << mapping.canvasSize << rect.left << rect.top << rect.width << rect.height;
    for (const LightGraph& graph : *document.graphs)
        for (const LightPoint& point : graph.points)
            out << static_cast<qint64>(point.lampId) << point.x << point.y << point.radius;
    // Without a template nothing is written in its place, not even a count. The x and y held in a
    // cell are left out of the hash.
    if (rect.templateMapping)
        for (const TemplateMappingCell& cell : rect.templateMapping->cells)
            out << static_cast<qint64>(cell.lampId) << cell.column << cell.row;
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

TEST(AnimationCanvasMapping, WithoutASampledRectangleTheLampsSpanTheCanvas)
{
    // The longer side becomes 2048 pixels and the other keeps the ratio, rounded but at least 1.
    // So 300 by 1200 gives 512 by 2048, 500 of 600 gives 1706.67 and thus 1707, and 0.1 of 1000
    // gives 0.2, raised to 1.
    const struct {
        const char* what;
        std::vector<Spot> lamps;
        // Left, top, width and height. Radii widen the span: centres at 0.5 and 999.5 with radius
        // 0.5 reach from 0 to 1000.
        std::array<double, 4> rect;
        QSize size;
    } cases[] = {
        {"2:1", {{0, 0, 0}, {1000, 500, 0}}, {0, 0, 1000, 500}, {2048, 1024}},
        {"radius counts", {{0.5, 0.5, 0.5}, {999.5, 499.5, 0.5}}, {0, 0, 1000, 500}, {2048, 1024}},
        {"portrait", {{-300, 10, 0}, {0, 1210, 0}}, {-300, 10, 300, 1200}, {512, 2048}},
        {"thin", {{0, 0, 0}, {1000, 1, 0}}, {0, 0, 1000, 1}, {2048, 2}},
        {"thinner than a pixel", {{0, 0, 0}, {1000, 0.1, 0}}, {0, 0, 1000, 0.1}, {2048, 1}},
        {"no lamps: the document canvas", {}, {0, 0, 600, 500}, {2048, 1707}},
    };
    for (const auto& c : cases) {
        ProjectDocument document = documentWithLamps(c.lamps);
        // A disabled profile is replaced whole, grid settings and template included.
        document.samplingProfile.gridCenter = true;
        document.samplingProfile.gridStep = 5.0;
        document.samplingProfile.templateMapping = templateOf(4, 4, {{1, 0, 0, 1, 1}});
        const AnimationCanvasMapping mapping = buildAnimationCanvasMapping(document);
        const SamplingProfile& rect = mapping.sampling;
        EXPECT_EQ((std::array<double, 4>{rect.left, rect.top, rect.width, rect.height}), c.rect) << c.what;
        EXPECT_EQ(mapping.canvasSize, c.size) << c.what;
        // The returned profile is switched on although the document's was off, and its grid step
        // is 20, not the 5 set above.
        EXPECT_TRUE(rect.enabled);
        EXPECT_FALSE(rect.gridCenter);
        EXPECT_EQ(rect.gridOriginX, 0.0);
        EXPECT_EQ(rect.gridOriginY, 0.0);
        EXPECT_EQ(rect.gridStep, 20.0);
        EXPECT_FALSE(rect.templateMapping);
    }
}

TEST(AnimationCanvasMapping, BackgroundLampsAreNotPartOfTheMapping)
{
    ProjectDocument document = test::documentWith({line(1, 1, 5), line(2, 10, 3, 0.0, 4.0)});
    const AnimationCanvasMapping before = buildAnimationCanvasMapping(document);
    // Counted as part of the layout, this lamp would pull the left edge to -5003 and the bottom
    // past 7000, so both left and height would move.
    document.editableBackgroundPoints() = {lamp(900, -5000.0, 7000.0, 3.0)};
    const AnimationCanvasMapping after = buildAnimationCanvasMapping(document);
    EXPECT_EQ(after.sampling.left, before.sampling.left);
    EXPECT_EQ(after.sampling.height, before.sampling.height);
    EXPECT_EQ(after.canvasSize, before.canvasSize);
    EXPECT_EQ(after.signature, before.signature);
}

TEST(AnimationCanvasMapping, SampledRectanglesAndTemplatesSetTheCanvas)
{
    const auto cells = std::vector<TemplateMappingCell>{{1, 0.0, 0.0, 5.0, 6.0}};
    const struct {
        const char* what;
        std::function<void(ProjectDocument&)> change;
        QSize size;
        std::string error;
    } cases[] = {
        {"the project's own rectangle", [](ProjectDocument& d) { d.samplingProfile.enabled = true; },
         {2048, 1536}, ""},
        {"a template's pixels",
         [&](ProjectDocument& d) {
             d.samplingProfile.enabled = true;
             d.samplingProfile.templateMapping = templateOf(4096, 4096, cells);
         },
         {4096, 4096}, ""},
        {"a template too large",
         [&](ProjectDocument& d) {
             d.samplingProfile.enabled = true;
             d.samplingProfile.templateMapping = templateOf(8192, 4096, cells);
         },
         {}, kCanvasTooLargeMessage},
        {"an empty rectangle",
         [](ProjectDocument& d) {
             d.samplingProfile.enabled = true;
             // With the profile enabled a zero width is an error; the builder does not fall back
             // on the five lamps of the line.
             d.samplingProfile.width = 0.0;
         },
         {}, kInvalidCanvasMappingMessage},
        {"one lamp of radius 0", [](ProjectDocument& d) { d.editableGraphs() = {line(1, 1, 0)}; d.editableGraph(0).points.push_back(lamp(1, 3, 4, 0.0)); },
         {}, kInvalidCanvasMappingMessage},
        {"a line lamp far outside every limit",
         [](ProjectDocument& d) { d.editableGraph(0).points.editable(0).x = 1e300; },
         {}, kInvalidCanvasMappingMessage},
    };
    for (const auto& c : cases) {
        ProjectDocument document = test::documentWith({line(1, 1, 5)});
        c.change(document);
        // An empty expected text means that the build must succeed. In the failing cases it throws
        // before the size is compared, so their empty QSize plays no part.
        EXPECT_EQ(errorOf([&] {
                      const AnimationCanvasMapping mapping = buildAnimationCanvasMapping(document);
                      EXPECT_EQ(mapping.canvasSize, c.size) << c.what;
                  }),
                  c.error)
            << c.what;
    }
}

TEST(AnimationCanvasMapping, SignatureIsTheHashOfTheDataStreamBytes)
{
    ProjectDocument document = test::documentWith({line(4, 1, 3, 0.25, 1.5), line(2, 9, 2, -7.0, 3.0)});
    // LampIds above 2^63 are written with the same bits as a signed 64-bit integer.
    document.editableGraph(1).points.editable(1).lampId = 0xFEDCBA9876543210ull;
    const AnimationCanvasMapping lampsOnly = buildAnimationCanvasMapping(document);
    // Size and rectangle come from the mapping under test, so this checks only how they are
    // written and hashed; their values are checked in the other tests.
    EXPECT_EQ(lampsOnly.signature, dataStreamSignature(document, lampsOnly));
    EXPECT_EQ(lampsOnly.signature.size(), kAnimationSignatureBytes);
    EXPECT_EQ(lampsOnly.signature.find_first_not_of("0123456789abcdef"), std::string::npos);

    document.samplingProfile.enabled = true;
    // The template counts only because the profile is now enabled. Its second cell repeats the
    // large id, so cells must write the same signed bits as lamps do.
    document.samplingProfile.templateMapping =
        templateOf(300, 200, {{1, 0.25, 1.5, 10.5, 20.25}, {0xFEDCBA9876543210ull, -6.0, 3.0, 299.0, 0.0}});
    const AnimationCanvasMapping withTemplate = buildAnimationCanvasMapping(document);
    EXPECT_EQ(withTemplate.canvasSize, QSize(300, 200));
    EXPECT_EQ(withTemplate.signature, dataStreamSignature(document, withTemplate));
}

TEST(AnimationCanvasMapping, SignatureFollowsTheLayoutAndNothingElse)
{
    // Returns a fresh document for each case, so edits never add up. The enabled rectangle and
    // template keep the canvas fixed while lamps move, so a shift of 0.001 must reach the
    // signature through the lamp values themselves.
    const auto base = [] {
        ProjectDocument document = test::documentWith({line(1, 1, 4), line(2, 20, 3, 0.0, 6.0)});
        document.samplingProfile.enabled = true;
        document.samplingProfile.templateMapping = templateOf(64, 32, {{1, 0, 0, 1, 2}, {20, 0, 6, 3, 4}});
        return document;
    };
    const struct {
        const char* what;
        std::function<void(ProjectDocument&)> change;
        bool changes;
    } cases[] = {
        {"a lamp moved", [](ProjectDocument& d) { d.editableGraph(1).points.editable(2).x += 0.001; }, true},
        {"a lamp moved down", [](ProjectDocument& d) { d.editableGraph(0).points.editable(0).y = -1.0; }, true},
        {"a radius", [](ProjectDocument& d) { d.editableGraph(0).points.editable(3).radius = 0.6; }, true},
        {"a LampId", [](ProjectDocument& d) { d.editableGraph(0).points.editable(1).lampId = 99; }, true},
        {"lines reordered", [](ProjectDocument& d) { d.editableGraphs() = {(*d.graphs)[1], (*d.graphs)[0]}; }, true},
        {"a lamp added", [](ProjectDocument& d) { d.editableGraph(1).points.push_back(lamp(50, 9, 9)); }, true},
        {"the rectangle", [](ProjectDocument& d) { d.samplingProfile.left = 1.0; }, true},
        {"a template cell", [](ProjectDocument& d) { d.samplingProfile.templateMapping = templateOf(64, 32, {{1, 0, 0, 1, 2}, {20, 0, 6, 3, 5}}); }, true},
        {"a lamp recoloured", [](ProjectDocument& d) { d.editableGraph(0).points.editable(0).color = Color{1, 2, 3, 4, 5}; }, false},
        {"a lamp labelled", [](ProjectDocument& d) { d.editableGraph(0).points.editable(0).label = "A1"; }, false},
        {"a line renamed", [](ProjectDocument& d) { d.editableGraph(1).name = "east"; }, false},
        {"the grid", [](ProjectDocument& d) { d.samplingProfile.gridStep = 7.0; d.samplingProfile.gridCenter = true; }, false},
        {"a controller", [](ProjectDocument& d) { d.editableControllers().push_back(test::controller("k", 2, 100)); }, false},
        {"a background lamp", [](ProjectDocument& d) { d.editableBackgroundPoints().push_back(lamp(70, 1, 1)); }, false},
        {"an effect", [](ProjectDocument& d) { d.effects.push_back(test::heldEffect(1, 1, 2, 7)); }, false},
    };
    const std::string original = buildAnimationCanvasMapping(base()).signature;
    // Two equal documents built separately must agree; a signature that varied from call to call
    // would otherwise pass all the rows marked true.
    EXPECT_EQ(buildAnimationCanvasMapping(base()).signature, original);
    for (const auto& c : cases) {
        ProjectDocument document = base();
        c.change(document);
        EXPECT_EQ(buildAnimationCanvasMapping(document).signature != original, c.changes) << c.what;
    }
}

} // namespace
} // namespace orvane
