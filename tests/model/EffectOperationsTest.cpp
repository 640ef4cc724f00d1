/*
 * Exercises the ProjectDocument methods that replace the drawing with a grid and that add, remove
 * and edit effects and their frames. They return an empty optional on success and a message on
 * refusal. Many tests go on using the same document after a refusal, so later expectations rely on
 * the refused call having changed nothing. New ids follow on from the largest one in use, and
 * frames must have as many colours as the graphs have points.
 */
#include "model/ProjectDocument.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::heldEffect;
using test::line;
using Result = std::optional<std::string>;

std::vector<std::uint64_t> frameIds(const TimelineEffect& effect)
{
    std::vector<std::uint64_t> ids;
    for (const AnimationFrame& f : effect.frames)
        ids.push_back(f.id);
    return ids;
}

// The document is filled first so that the clearing of graphs, effects and controllers can be
// seen.
TEST(EffectOperations, ReplaceWithGrid)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, 2));
    doc.effects.push_back(heldEffect(1, 1, 1, 2));
    doc.editableControllers().emplace_back();
    doc.samplingProfile.enabled = true;

    EXPECT_EQ(doc.replaceWithGrid(1, 1, 5.0, 2.0), Result{});
    ASSERT_EQ(doc.backgroundPoints->size(), 1u);
    EXPECT_EQ((*doc.backgroundPoints)[0].x, 0.0);
    // One row and one column span no distance, so the size falls back to the spacing of 5 instead
    // of becoming zero. The diameter below is twice the radius of 2.
    EXPECT_EQ(doc.width, 5.0);
    EXPECT_EQ(doc.height, 5.0);
    EXPECT_EQ(doc.pointDiameter, 4.0);
    EXPECT_TRUE(doc.graphs->empty());
    EXPECT_TRUE(doc.effects.empty());
    EXPECT_TRUE(doc.controllers->empty());
    EXPECT_TRUE(doc.samplingProfile.enabled) << "the sampling profile stays";

    EXPECT_EQ(doc.replaceWithGrid(3, 4, 2.0, 0.5), Result{});
    const auto& points = *doc.backgroundPoints;
    ASSERT_EQ(points.size(), 12u);
    // Points are stored row by row with ids from 1. Index 5 in four columns is row 1, column 1,
    // since 1 × 4 + 1 = 5, and its x is 1 × 2.0.
    EXPECT_EQ(points[5].id, 6u);
    EXPECT_EQ(points[5].row, 1);
    EXPECT_EQ(points[5].column, 1);
    EXPECT_EQ(points[5].x, 2.0);
    EXPECT_EQ(points[11].lampId, 0u);
    EXPECT_EQ(points[11].color, (Color{70, 205, 255, 255, 0}));
    // The size spans the distance between the outer points: (4 − 1) × 2 = 6 wide and (3 − 1) × 2 =
    // 4 high.
    EXPECT_EQ(doc.width, 6.0);
    EXPECT_EQ(doc.height, 4.0);

    const std::string tooBig = "Requested grid exceeds the 2,000,000 point safety limit.";
    EXPECT_EQ(doc.replaceWithGrid(2'000'001, 1, 1.0, 0.5), tooBig);
    // Each side is small, but 1414 × 1415 = 2,000,810, so the limit has to be applied to the
    // product.
    EXPECT_EQ(doc.replaceWithGrid(1414, 1415, 1.0, 0.5), tooBig);
    EXPECT_EQ(doc.replaceWithGrid(0, 3, 1.0, 0.5), "Rows and columns must be greater than zero.");
    EXPECT_EQ(doc.replaceWithGrid(2, 3, 0.0, 0.5), "Spacing and radius must be finite and greater than zero.");
    EXPECT_EQ(doc.backgroundPoints->size(), 12u) << "a refused grid changes nothing";
    // Exactly the limit is still accepted.
    EXPECT_EQ(doc.replaceWithGrid(2'000'000, 1, 1.0, 0.5), Result{});
}

TEST(EffectOperations, AddAndRemoveEffects)
{
    ProjectDocument doc;
    EXPECT_EQ(doc.addEffect(""), Result{});
    EXPECT_EQ(doc.addEffect("Named"), Result{});
    EXPECT_EQ(doc.addEffect(""), Result{});
    EXPECT_EQ(doc.effects[2].name, "Effect 3");
    EXPECT_EQ(doc.effects[2].id, 3u);

    EXPECT_EQ(doc.removeEffect(0), Result{});
    EXPECT_EQ(doc.addEffect(""), Result{});
    // The default name uses the new count of effects, not the id. After one removal two effects
    // remain, so the third is called "Effect 3" again; names may repeat while ids stay distinct.
    EXPECT_EQ(doc.effects[1].name, "Effect 3");
    EXPECT_EQ(doc.effects[2].name, "Effect 3");

    // The largest id is handed out again once its effect is gone.
    const std::uint64_t largest = doc.effects.back().id;
    EXPECT_EQ(doc.removeEffect(2), Result{});
    EXPECT_EQ(doc.addEffect("again"), Result{});
    EXPECT_EQ(doc.effects.back().id, largest);

    EXPECT_EQ(doc.removeEffect(3), "Effect index is out of range.");
    // With the highest possible 64-bit value in use, there is no larger id left to hand out.
    doc.effects.back().id = ~std::uint64_t{0};
    EXPECT_EQ(doc.addEffect("x"), "No effect id is available.");
    // That highest id is still present, yet the message is about the limit, so the number of
    // effects is checked before the id.
    doc.effects.resize(128);
    EXPECT_EQ(doc.addEffect("x"), "Project has reached the 128-effect safety limit.");
}

TEST(EffectOperations, InsertDuplicateDeleteFrames)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, 3));
    doc.effects.push_back(heldEffect(1, 1, 5, 3)); // frame ids 1..5
    // A copy, because the frames in the document are about to move and the originals are needed to
    // compare colours.
    const std::vector<AnimationFrame> source = doc.effects[0].frames;

    EXPECT_EQ(doc.insertFrames(0, 5, {source[0]}), Result{}) << "position = frame count appends";
    EXPECT_EQ(doc.effects[0].frames.back().id, 6u);
    EXPECT_EQ(doc.effects[0].frames.back().payload.heldColors, source[0].payload.heldColors) << "colours shared";
    EXPECT_EQ(doc.insertFrames(0, 7, {source[0]}), "Frame insertion index is out of range.");
    EXPECT_EQ(doc.insertFrames(1, 0, {source[0]}), "Effect index is out of range.");
    EXPECT_EQ(doc.insertFrames(0, 0, {}), "No frames are available to insert.");
    AnimationFrame shortFrame = source[0];
    shortFrame.payload = FramePayload::fromColors(ColorList(2));
    EXPECT_EQ(doc.insertFrames(0, 0, {shortFrame}), "A source frame color count does not match graph point count.");
    // The frame still has two colours for three points, so it is wrong in two ways. The duration
    // is reported, which means it is checked first.
    shortFrame.durationMs = 60001;
    EXPECT_EQ(doc.insertFrames(0, 0, {shortFrame}), "A source frame has an invalid duration.");

    // Frames 2..4 (indices 1..3) three times after index 3.
    EXPECT_EQ(doc.duplicateFrameRange(0, 1, 3, 3), Result{});
    const TimelineEffect& effect = doc.effects[0];
    // Six frames plus three copies of three make 15.
    ASSERT_EQ(effect.frames.size(), 15u);
    EXPECT_EQ(frameIds(effect), (std::vector<std::uint64_t>{1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 5, 6}));
    // The copies start at index 4 and repeat the block of source frames 1 to 3. For k = 4, the
    // frame at index 8 comes from source index 2.
    for (std::size_t k = 0; k < 9; ++k)
        EXPECT_EQ(effect.frames[4 + k].payload.heldColors, source[1 + k % 3].payload.heldColors) << k;

    EXPECT_EQ(doc.duplicateFrameRange(0, 3, 2, 1), "Frame range is invalid.");
    EXPECT_EQ(doc.duplicateFrameRange(0, 0, 15, 1), "Frame range is invalid.");
    EXPECT_EQ(doc.duplicateFrameRange(0, 0, 0, 0), "Duplicate count must be greater than zero.");
    // Two frames times 50,001 is 100,002, over the limit by itself. The next case asks for 99,998,
    // which passes that check but exceeds the limit once the 15 existing frames are added.
    EXPECT_EQ(doc.duplicateFrameRange(0, 0, 1, 50'001), "The requested duplicate range is too large.");
    EXPECT_EQ(doc.duplicateFrameRange(0, 0, 1, 49'999), "The operation would exceed the 100,000-frame safety limit.");

    EXPECT_EQ(doc.deleteFrameRange(0, 2, 1), "Frame range is invalid.");
    EXPECT_EQ(doc.deleteFrameRange(0, 0, 15), "Frame range is invalid.");
    // Deleting the whole range is allowed and leaves an effect without frames; the effect itself
    // is not removed.
    EXPECT_EQ(doc.deleteFrameRange(0, 0, 14), Result{});
    ASSERT_EQ(doc.effects.size(), 1u);
    EXPECT_TRUE(doc.effects[0].frames.empty());
}

TEST(EffectOperations, FrameLimitAndIdRange)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(line(1, 1, 1));
    doc.effects.push_back(heldEffect(1, 1, 1, 1));
    doc.effects[0].frames.resize(100'000, doc.effects[0].frames[0]);
    // The resize filled the effect with copies of one frame, all sharing its id, so ids 1 to
    // 100,000 are assigned here.
    for (std::uint64_t i = 0; i < 100'000; ++i)
        doc.effects[0].frames[i].id = i + 1;
    EXPECT_EQ(doc.insertFrames(0, 0, {doc.effects[0].frames[0]}),
              "The operation would exceed the 100,000-frame safety limit.");

    doc.effects[0].frames.resize(1);
    // One id is left above this one. The first insert takes it and the second finds none.
    doc.effects[0].frames[0].id = ~std::uint64_t{0} - 1;
    const AnimationFrame frame = doc.effects[0].frames[0];
    EXPECT_EQ(doc.insertFrames(0, 1, {frame}), Result{});
    EXPECT_EQ(doc.effects[0].frames[1].id, ~std::uint64_t{0});
    EXPECT_EQ(doc.insertFrames(0, 1, {frame}), "No contiguous frame id range is available.");
}

TEST(EffectOperations, CaptureAndGeneratedEffects)
{
    ProjectDocument doc;
    ASSERT_EQ(doc.addEffect("e"), Result{});
    EXPECT_EQ(doc.captureFrame(0, 40), "Cannot capture a frame because the project has no graph points.");
    EXPECT_EQ(doc.addGeneratedEffect("g", {AnimationFrame{1, 40, FramePayload::fromColors(ColorList{})}}),
              "Generated effect exceeds timeline capacity or has no graph points.");
    EXPECT_EQ(doc.insertFrames(0, 0, {AnimationFrame{9, 40, {}}}), Result{}) << "zero-colour frames fit no lamps";

    doc.editableGraphs().push_back(line(1, 1, 2));
    doc.editableGraph(0).points.editable(1).color = Color{1, 2, 3, 4, 5};
    // The zero-colour frame matched a document without lamps but does not fit the two points added
    // since.
    doc.effects[0].frames.clear();
    EXPECT_EQ(doc.captureFrame(0, 0), "A source frame has an invalid duration.");
    EXPECT_EQ(doc.captureFrame(1, 40), "Effect index is out of range.");
    EXPECT_EQ(doc.captureFrame(0, 40), Result{});
    ASSERT_EQ(doc.effects[0].frames.size(), 1u);
    // The captured colours come from the points as they are now, so the colour set on point 1
    // above turns up at index 1.
    EXPECT_EQ((*doc.effects[0].frames[0].payload.colors())[1], (Color{1, 2, 3, 4, 5}));

    std::vector<AnimationFrame> generated(3, AnimationFrame{0, 40, FramePayload::fromColors(ColorList(2))});
    EXPECT_EQ(doc.addGeneratedEffect("", generated), Result{});
    EXPECT_EQ(doc.effects.back().name, "Generated effect");
    // The frames were passed with id 0 and are renumbered. Numbering starts at 2 and not 1,
    // because it continues after the frame already captured in the first effect.
    EXPECT_EQ(frameIds(doc.effects.back()), (std::vector<std::uint64_t>{2, 3, 4}));
    // One bad frame in the middle is enough to refuse the whole effect.
    generated[1].durationMs = 0;
    EXPECT_EQ(doc.addGeneratedEffect("x", generated), "Generated frame has invalid colors or duration.");
    EXPECT_EQ(doc.addGeneratedEffect("x", {}), "Generated effect is empty or exceeds effect/frame capacity.");
}

} // namespace
} // namespace orvane
