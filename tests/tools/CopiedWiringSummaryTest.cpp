/*
 * Compares the complete summary sentence, or the complete refusal text, for wiring that copied
 * lamps would get. Each test sets up a document and a template controller, then varies the wiring
 * mode, the starting controller and port, and the flag that allows added controllers. Those
 * starting indexes count from 0 while the text counts from 1, so controller 0, port 2 reads
 * "C1/P3". Refusals arrive as exceptions, whose text errorOf returns for comparison.
 */
#include "tools/CopiedWiringSummary.h"

#include "support/ErrorText.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::errorOf;
using test::line;
using test::wiringOptions;

// The placeholder takes the number of added controllers. The sentence follows the segments even
// when that number is 0.
const QString kAddedSentence = QStringLiteral("；新增%1台控制器。原灯接线保持，跳过已占用的后续端口。");

TEST(CopiedWiringSummary, NoWiringOnlyMakesLamps)
{
    const ProjectDocument document = documentWith({line(0, 1, 3)});
    // Controller 7 and port 9 do not exist in this document; this mode ignores them instead of
    // refusing.
    EXPECT_EQ(copiedWiringSummary(document, 5, wiringOptions(CopiedWiringOptions::NoWiring, 7, 9), controller("", 1, 1)),
              QStringLiteral("只生成新增灯，不分配控制器端口；原灯接线保持。"));
}

TEST(CopiedWiringSummary, NewControllerFromTheDrawingTemplate)
{
    const ProjectDocument document = documentWith({line(0, 1, 3)});
    const ControllerRecord model = controller("", 4, 10);
    // The template has four ports of 10 lamps, so 25 lamps fill two ports and put 5 on the third.
    EXPECT_EQ(copiedWiringSummary(document, 25, wiringOptions(CopiedWiringOptions::NewControllers, -1, 0), model),
              QStringLiteral("C1/P1 +10灯 → C1/P2 +10灯 → C1/P3 +5灯") + kAddedSentence.arg(1));
    // More than one controller's worth needs the expand box.
    EXPECT_EQ(errorOf([&] {
                  copiedWiringSummary(document, 45, wiringOptions(CopiedWiringOptions::NewControllers, -1, 0), model);
              }),
              "后续端口容量不足；请勾选容量不足时增加同型号控制器，或减少新增灯数。");
    // The first controller holds 40 of the 45 lamps and a second takes the last 5. That fifth
    // segment is hidden by the ellipsis, but the count still says two controllers.
    EXPECT_EQ(copiedWiringSummary(document, 45, wiringOptions(CopiedWiringOptions::NewControllers, -1, 0, true), model),
              QStringLiteral("C1/P1 +10灯 → C1/P2 +10灯 → C1/P3 +10灯 → C1/P4 +10灯 → …") + kAddedSentence.arg(2));
}

TEST(CopiedWiringSummary, AddedControllersTakeTheSmallestFreeNumbers)
{
    ControllerRecord numbered = controller("a", 1, 4);
    numbered.sourceControllerNumber = 1;
    numbered.portRoutes[0] = {1, 2, 3, 4};
    ControllerRecord third = controller("b", 1, 4);
    // Numbers 1 and 3 are taken, so the added controllers get 2 and 4. This controller has a free
    // port, yet the lamps do not go there: continuation leaves the chosen controller for added
    // ones. Those hold 4 lamps a port like the chosen controller, not 1 like the template passed
    // in.
    third.sourceControllerNumber = 3;
    const ProjectDocument document = documentWith({line(0, 1, 4)}, {numbered, third});
    // The first controller is full: the lamps go to two added controllers, numbered 2 and 4.
    EXPECT_EQ(copiedWiringSummary(document, 8, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0, true),
                                  controller("", 1, 1)),
              QStringLiteral("从末灯 #4 接续 → C2/P1 +4灯 → C4/P1 +4灯") + kAddedSentence.arg(2));
}

TEST(CopiedWiringSummary, ContinuingAPortStartsAtItsLastLamp)
{
    // Port 1 has 3 of its 10 lamps, so it takes 7 of the 12 new ones. Lamp 9 occupies port 2,
    // which leaves the remaining 5 for port 3.
    ControllerRecord wired = controller("a", 3, 10);
    wired.portRoutes[0] = {1, 2, 3};
    wired.portRoutes[1] = {9};
    const ProjectDocument document = documentWith({line(0, 1, 3), line(1, 9, 1)}, {wired});
    const ControllerRecord model = controller("", 1, 1);
    // Port 1 fills to its limit, port 2 is in use and skipped, port 3 takes the rest.
    EXPECT_EQ(copiedWiringSummary(document, 12, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0), model),
              QStringLiteral("从末灯 #3 接续 → C1/P1 +7灯 → C1/P3 +5灯") + kAddedSentence.arg(0));
    // Nothing to place yet: the continuation is still named.
    EXPECT_EQ(copiedWiringSummary(document, 0, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0), model),
              QStringLiteral("从末灯 #3 接续 → 尚无新增灯。") + kAddedSentence.arg(0));
    // An empty port and the next-port mode have no prefix.
    EXPECT_EQ(copiedWiringSummary(document, 2, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 2), model),
              QStringLiteral("C1/P3 +2灯") + kAddedSentence.arg(0));
    // The search starts after port 1 and passes over port 2, which is in use, so it reaches the
    // same port as the explicit choice above, without naming a last lamp.
    EXPECT_EQ(copiedWiringSummary(document, 2, wiringOptions(CopiedWiringOptions::NextFreePort, 0, 0), model),
              QStringLiteral("C1/P3 +2灯") + kAddedSentence.arg(0));
    // Index 2 is the last of the three ports, so there is nothing after it to search and the call
    // is refused.
    EXPECT_EQ(errorOf([&] {
                  copiedWiringSummary(document, 2, wiringOptions(CopiedWiringOptions::NextFreePort, 0, 2), model);
              }),
              "当前控制器没有后续空闲端口，请选择“新建控制器”。");
}

TEST(CopiedWiringSummary, SixSegmentsShowFourThenAnEllipsis)
{
    // Six ports of 2 lamps hold exactly the 12 requested, so no controller is added and the expand
    // flag is not needed.
    const ProjectDocument document = documentWith({line(0, 1, 3)}, {controller("a", 6, 2)});
    EXPECT_EQ(copiedWiringSummary(document, 12, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0), controller("", 1, 1)),
              QStringLiteral("C1/P1 +2灯 → C1/P2 +2灯 → C1/P3 +2灯 → C1/P4 +2灯 → …") + kAddedSentence.arg(0));
}

TEST(CopiedWiringSummary, RefusalsAreThrown)
{
    const ProjectDocument empty = documentWith({line(0, 1, 3)});
    const ControllerRecord model = controller("", 2, 10);
    // Index -1 stands for no controller. This mode needs an existing one to search, so it is
    // refused with a text of its own, before capacity comes into it.
    EXPECT_EQ(errorOf([&] { copiedWiringSummary(empty, 3, wiringOptions(CopiedWiringOptions::NextFreePort, -1, 0), model); }),
              "工程尚无控制器，请选择“新建控制器”。");
    // Continuing without a controller can only fill added ones, which needs the expand box.
    EXPECT_EQ(errorOf([&] { copiedWiringSummary(empty, 3, wiringOptions(CopiedWiringOptions::ContinuePort, -1, 0), model); }),
              "后续端口容量不足；请勾选容量不足时增加同型号控制器，或减少新增灯数。");
    // With expansion allowed the same request succeeds: the template supplies the first
    // controller, and with no lamp to continue from there is no prefix.
    EXPECT_EQ(copiedWiringSummary(empty, 3, wiringOptions(CopiedWiringOptions::ContinuePort, -1, 0, true), model),
              QStringLiteral("C1/P1 +3灯") + kAddedSentence.arg(1));

    const ProjectDocument one = documentWith({line(0, 1, 3)}, {controller("a", 2, 10)});
    // A port index past the controller's two ports and, below, a controller index past the single
    // controller are refused with different messages, so the user can tell which choice has gone
    // stale.
    EXPECT_EQ(errorOf([&] { copiedWiringSummary(one, 3, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 5), model); }),
              "原端口已不存在，请重新选择。");
    EXPECT_EQ(errorOf([&] { copiedWiringSummary(one, 3, wiringOptions(CopiedWiringOptions::ContinuePort, 3, 0), model); }),
              "目标控制器已不存在，请重新选择。");
}

} // namespace
} // namespace orvane
