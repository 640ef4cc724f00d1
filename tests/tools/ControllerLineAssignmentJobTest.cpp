/*
 * Runs the line assignment job directly and checks its outcome: devices, plan, requests, row
 * problems and overview. All three tests start from proposal(), as it stands, switched to explicit
 * requests, or with a control cancelled beforehand. The first test repeats the planning steps by
 * hand and expects the job to agree, which depends on new controller keys being predictable.
 */
#include "tools/ControllerLineAssignmentJob.h"

#include "tools/ControllerAssignmentPreview.h"

#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::lampIds;
using test::line;

ControllerKeyGenerator keySequence()
{
    // The counter lives behind a shared_ptr, so copies of the generator continue one sequence. A
    // new keySequence() call starts again at "new-1".
    auto next = std::make_shared<int>(0);
    return [next] { return joinText({"new-", std::to_string(++*next)}); };
}

// Line 9 stays on port 0 of "old"; lines 1..3 are to be placed on 2-port devices.
LineAssignmentInput proposal()
{
    ControllerRecord old = controller("old", 2, 100);
    old.portRoutes[0] = lampIds(90, 4);
    LineAssignmentInput input;
    input.document = documentWith({line(1, 1, 10), line(2, 11, 20), line(3, 31, 5), line(9, 90, 4)}, {old});
    input.lines = {1, 2, 3};
    input.model = controller("model", 2, 100);
    input.propose = true;
    input.newKey = keySequence();
    return input;
}

TEST(ControllerLineAssignmentJob, AProposalIsPlannedAndDescribedAsThePlannersHaveIt)
{
    const LineAssignmentInput input = proposal();
    PlanningControl control;
    const LineAssignmentOutcome outcome = runLineAssignment(input, control);
    ASSERT_TRUE(outcome.failure.isEmpty()) << outcome.failure.toStdString();
    EXPECT_FALSE(outcome.cancelled);

    // A fresh key sequence is needed here: the job has already drawn from the one in input, so
    // reusing that would yield different keys for the same devices.
    const ControllerMappingPlan proposed =
        editControllerLines(input.document, input.lines, input.model, true, keySequence(), true);
    const std::vector<LinePortRequest> requests = requestsFromPlan(input.document, input.lines, proposed);
    // The proposal is turned into requests and planned again, with just the devices the document
    // lacks passed as additions.
    const ControllerMappingPlan planned =
        moveLinesToDevice(input.document, input.lines, input.model, devicesNewTo(input.document, proposed.controllers),
                          requests);
    ASSERT_EQ(outcome.devices.size(), proposed.controllers.size());
    ASSERT_EQ(outcome.plan.controllers.size(), planned.controllers.size());
    for (std::size_t i = 0; i < planned.controllers.size(); ++i) {
        EXPECT_EQ(outcome.devices[i].key, proposed.controllers[i].key);
        EXPECT_EQ(outcome.plan.controllers[i].portRoutes, planned.controllers[i].portRoutes);
    }
    ASSERT_EQ(outcome.requests.size(), 3u);
    EXPECT_EQ(outcome.requests[2].controllerKey, "new-1");
    EXPECT_EQ(outcome.requests[2].port, 1);
    EXPECT_EQ(outcome.proposalMessages, std::vector<std::string>{});
    // A row without a problem still has its entry, an empty string, so the list stays parallel to
    // the requests.
    EXPECT_EQ(outcome.rowProblems, std::vector<QString>(3));

    // "old": line 9 kept, line 1 on its free port; then new-1 with lines 2 and 3.
    ASSERT_EQ(outcome.overview.size(), 2u);
    const DeviceOverview& old = outcome.overview[0];
    EXPECT_TRUE(old.existing);
    EXPECT_TRUE(old.chosen);
    ASSERT_EQ(old.ports.size(), 2u);
    EXPECT_EQ(old.ports[0].lines, QStringLiteral("Line9"));
    EXPECT_EQ(old.ports[1].lines, QStringLiteral("Line1"));
    EXPECT_EQ(old.ports[1].lamps, 10u);
    EXPECT_EQ(old.ports[1].capacity, 100);
    const DeviceOverview& added = outcome.overview[1];
    EXPECT_FALSE(added.existing);
    EXPECT_EQ(added.number, 2);
    EXPECT_EQ(added.ports[0].lines, QStringLiteral("Line2"));
    EXPECT_EQ(added.ports[1].lines, QStringLiteral("Line3"));
    EXPECT_EQ(control.done(), control.total()) << "the count ends where it said it would";
}

TEST(ControllerLineAssignmentJob, RequestsThatDoNotFitAreToldOnTheirRows)
{
    LineAssignmentInput input = proposal();
    // With proposing off, the devices and requests must be supplied by the caller, as they are on
    // the next two lines.
    input.propose = false;
    input.devices = *input.document.controllers;
    input.requests = {{1, "old", 1}, {2, "old", 0}, {3, "", 0}};
    PlanningControl control;
    const LineAssignmentOutcome outcome = runLineAssignment(input, control);
    ASSERT_TRUE(outcome.failure.isEmpty());
    // The messages begin with " / Line" because these lines have no name to put in front of it.
    EXPECT_EQ(outcome.rowProblems,
              (std::vector<QString>{QString(), QStringLiteral(" / Line 2：目标端口已被另一条线路占用。"),
                                    QStringLiteral(" / Line 3：请选择目标设备。")}));
    EXPECT_FALSE(canConfirm(outcome.plan));
    ASSERT_EQ(outcome.overview.size(), 1u);
    // The request that fits still appears in the overview although the other two were refused.
    EXPECT_EQ(outcome.overview[0].ports[1].lines, QStringLiteral("Line1"));
}

TEST(ControllerLineAssignmentJob, ACancelledControlLeavesNothing)
{
    PlanningControl control;
    // Cancelling before the run makes the result independent of timing. A cancelled run is not a
    // failure, so its failure text stays empty.
    control.cancel();
    const LineAssignmentOutcome outcome = runLineAssignment(proposal(), control);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_TRUE(outcome.failure.isEmpty());
    EXPECT_TRUE(outcome.devices.empty());
    EXPECT_TRUE(outcome.plan.controllers.empty());
    EXPECT_TRUE(outcome.overview.empty());
}

} // namespace
} // namespace orvane
