/*
 * Checks how RouteCoverage matches routes, the ordered lamp ids on ports, against the lines of a
 * document. Each test builds its lines with the shared document helpers, makes routes with
 * lampIds, joined and reversed, and hands the constructor pointers to those routes, with a list of
 * loose lamps where the test has one. The answers are then read by line index (foundWhole,
 * heldLamps) or by lamp id (holdsOther).
 */
#include "model/RouteCoverage.h"

#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane {
namespace {

using test::documentWith;
using test::lampIds;
using test::line;
using Route = std::vector<std::uint64_t>;

// Takes the route by value, so the caller's list keeps its order.
std::vector<std::uint64_t> reversed(Route route)
{
    std::reverse(route.begin(), route.end());
    return route;
}

Route joined(std::initializer_list<Route> parts)
{
    Route route;
    for (const Route& part : parts)
        route.insert(route.end(), part.begin(), part.end());
    return route;
}

TEST(RouteCoverage, LinesFoundWholeOrLampByLamp)
{
    // Lines 1..4 of 5 lamps: LampIds 1-5, 11-15, 21-25, 31-35.
    const ProjectDocument doc = documentWith({line(1, 1, 5), line(2, 11, 5), line(3, 21, 5), line(4, 31, 5)});
    struct Case {
        const char* what;
        std::vector<Route> routes;
        Route loose;
        std::vector<bool> whole;
        std::vector<std::uint64_t> held;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {false, false, false, false}, {0, 0, 0, 0}},
        {"whole lines one after another",
         {joined({lampIds(1, 5), lampIds(11, 5)}), lampIds(31, 5)},
         {},
         {true, true, false, true},
         {5, 5, 0, 5}},
        {"a reversed line", {reversed(lampIds(11, 5))}, {}, {false, false, false, false}, {0, 5, 0, 0}},
        {"a line split over two ports",
         {lampIds(21, 2), joined({lampIds(23, 3), lampIds(1, 5)})},
         {},
         {true, false, false, false},
         {5, 0, 5, 0}},
        {"a line short of its last lamp, then a whole one",
         {joined({lampIds(1, 4), lampIds(11, 5)})},
         {},
         {false, true, false, false},
         {4, 5, 0, 0}},
        {"a route that ends inside a line", {lampIds(31, 3)}, {}, {false, false, false, false}, {0, 0, 0, 3}},
        {"loose lamps and unknown ones", {{99, 98}}, {2, 4, 33}, {false, false, false, false}, {2, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const Route*> routes;
        for (const Route& route : c.routes)
            routes.push_back(&route);
        const RouteCoverage coverage(doc, routes, c.loose);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(coverage.foundWhole(i), c.whole[i]) << "line " << i + 1;
            EXPECT_EQ(coverage.heldLamps(i), c.held[i]) << "line " << i + 1;
        }
    }
}

TEST(RouteCoverage, LampsOfLinesNotFoundWholeAreAnsweredOneByOne)
{
    const ProjectDocument doc = documentWith({line(1, 1, 3), line(2, 11, 3)});
    const Route route = {2, 11, 12, 13, 3};
    const RouteCoverage coverage(doc, {&route}, {0});
    EXPECT_TRUE(coverage.foundWhole(1));
    EXPECT_TRUE(coverage.holdsOther(2));
    EXPECT_TRUE(coverage.holdsOther(3));
    EXPECT_FALSE(coverage.holdsOther(1));
    EXPECT_TRUE(coverage.holdsOther(0)) << "a loose 0 is held like any lamp";
}

// Enough routed lamps that the routes are walked side by side: each line's answer is its own route's.
TEST(RouteCoverage, ManyRoutesAnswerAsFewDo)
{
    constexpr std::size_t kLines = 120;
    constexpr int kLamps = 1000;
    std::vector<LightGraph> lines;
    // Ids start 10,000 apart and each line uses 1,000, so no two lines share a lamp: 1 to 1000,
    // then 10001 to 11000.
    for (std::size_t i = 0; i < kLines; ++i)
        lines.push_back(line(static_cast<std::int32_t>(i + 1), i * 10'000 + 1, kLamps));
    const ProjectDocument doc = documentWith(std::move(lines));
    // Every third line whole, every third one half and reversed, the rest unwired.
    std::vector<Route> routes;
    // Gives 40 whole routes of 1,000 lamps and 40 reversed ones of 500, 60,000 routed lamps in
    // all.
    for (std::size_t i = 0; i < kLines; ++i) {
        if (i % 3 == 0)
            routes.push_back(lampIds(i * 10'000 + 1, kLamps));
        else if (i % 3 == 1)
            routes.push_back(reversed(lampIds(i * 10'000 + 1, kLamps / 2)));
    }
    // Addresses are taken once routes has stopped growing; a later push_back could reallocate it
    // and leave them dangling.
    std::vector<const Route*> pointers;
    for (const Route& route : routes)
        pointers.push_back(&route);
    const RouteCoverage coverage(doc, pointers);
    for (std::size_t i = 0; i < kLines; ++i) {
        EXPECT_EQ(coverage.foundWhole(i), i % 3 == 0) << "line " << i + 1;
        EXPECT_EQ(coverage.heldLamps(i), i % 3 == 0 ? kLamps : i % 3 == 1 ? kLamps / 2 : 0) << "line " << i + 1;
    }
}

} // namespace
} // namespace orvane
