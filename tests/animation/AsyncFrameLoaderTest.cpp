/*
 * Checks how the asynchronous frame loader orders, drops, prefetches and reports frame reads. A
 * gated source holds reads until it is opened, which lets a test queue or cancel requests while
 * one read is surely running. Results return through this thread's event loop, so the tests pump
 * events while they wait and record the signals in order. The cache's busy count is watched
 * alongside, since a requested frame must hold it while pending or being read and give it back
 * afterwards.
 */
#include "animation/AsyncFrameLoader.h"
#include "model/FrameReadCache.h"
#include "support/ErrorText.h"
#include "support/GatedFrameSource.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <thread>
#include <variant>

namespace orvane {
namespace {

using test::errorOf;
using test::rampColors;
using GatedSource = test::GatedFrameSource;

struct Ready {
    int frame;
    SharedColors colors;
};
struct Failed {
    QString error;
};
using Delivery = std::variant<Ready, Failed>;

// Records the loader's signals in order.
struct Deliveries {
    // The lambdas capture this, so the object must keep its address for as long as the loader can
    // emit.
    explicit Deliveries(AsyncFrameLoader& loader)
    {
        QObject::connect(&loader, &AsyncFrameLoader::frameReady,
                         [this](int frame, SharedColors colors) { list.push_back(Ready{frame, std::move(colors)}); });
        QObject::connect(&loader, &AsyncFrameLoader::frameFailed,
                         [this](const QString& error) { list.push_back(Failed{error}); });
    }
    std::vector<Delivery> list;
};

// Pumps events until the condition holds, or gives up with false after ten seconds. The condition
// is tested first, so one that already holds returns without processing events.
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10'000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gives late, unwanted signals a chance to arrive.
void settle()
{
    // Runs for the full 60 milliseconds because there is no event to wait for when the expected
    // outcome is silence.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The count is how many colours the frame must have; the default of 8 matches the gated sources
// built here, and a differing length makes the read fail.
FramePayload sourced(const std::shared_ptr<FrameSource>& source, std::uint64_t index, std::uint64_t count = 8)
{
    return FramePayload::fromSource(source, index, count);
}

// A loader whose source holds every read until opened, with frame 4 being read.
class LoaderReadingFrame4 : public ::testing::Test {
protected:
    void SetUp() override
    {
        loader.requestFrame(4, sourced(source, 4), {}, cache);
        // Without this wait frame 4 might still be pending, and a later request could replace it
        // before it was ever read.
        ASSERT_TRUE(source->waitForReads(1));
    }
    // Lets every read run, then waits until no busy count remains.
    void finishReads()
    {
        source->open();
        ASSERT_TRUE(spinUntil([&] { return cache->busyReaders.load() == 0; }));
        settle();
    }

    std::shared_ptr<FrameReadCache> cache = std::make_shared<FrameReadCache>();
    std::shared_ptr<GatedSource> source = std::make_shared<GatedSource>(8, cache);
    AsyncFrameLoader loader;
    Deliveries seen{loader};
};

TEST_F(LoaderReadingFrame4, DeliversOnlyTheNewestOfQuickRequests)
{
    // Frame 4 is already being read and runs to its end, but its result is dropped; 5 and 6 are
    // replaced while pending, which leaves 7 as the sole delivery.
    for (int frame : {5, 6, 7})
        loader.requestFrame(frame, sourced(source, static_cast<std::uint64_t>(frame)), {}, cache);
    finishReads();

    ASSERT_EQ(seen.list.size(), 1u);
    const auto* ready = std::get_if<Ready>(&seen.list.front());
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->frame, 7);
    EXPECT_EQ(*ready->colors, rampColors(8, 7));
    // Frames 5 and 6 were superseded before they started.
    EXPECT_EQ(source->reads(), (std::vector<std::uint64_t>{4, 7}));
    // The requested frame holds a busy count of the cache while it is read.
    for (std::int32_t busy : source->busyDuringRead())
        EXPECT_GE(busy, 1);
}

TEST_F(LoaderReadingFrame4, CancelDropsPendingAndReleasesBusyCounts)
{
    // Frame 21 is a prefetch and adds no busy count, so the total is 2 rather than 3.
    loader.requestFrame(5, sourced(source, 5), {sourced(source, 21)}, cache);
    EXPECT_EQ(cache->busyReaders.load(), 2); // frame 4 still reading, frame 5 pending

    loader.cancelPending();
    EXPECT_EQ(cache->busyReaders.load(), 1); // the pending frame gave its count back at once

    finishReads();
    EXPECT_TRUE(seen.list.empty());
    // The running read of frame 4 is not interrupted, only its result is discarded, while frame 5
    // and its prefetch 21 are never read.
    EXPECT_EQ(source->reads(), (std::vector<std::uint64_t>{4}));
}

TEST_F(LoaderReadingFrame4, MissingCacheIsRefusedWithoutChangingState)
{
    loader.requestFrame(5, sourced(source, 5), {}, cache);

    EXPECT_EQ(errorOf([&] { loader.requestFrame(9, sourced(source, 9), {}, nullptr); }), "Missing playback cache");
    // The refusal comes before anything is replaced: frame 4 still holds one count and pending
    // frame 5 the other.
    EXPECT_EQ(cache->busyReaders.load(), 2);

    // Frame 5 is still the newest request.
    finishReads();
    ASSERT_EQ(seen.list.size(), 1u);
    EXPECT_EQ(std::get<Ready>(seen.list.front()).frame, 5);
}

TEST(AsyncFrameLoader, PrefetchesAtMostTwoAfterTheRequestedFrame)
{
    auto cache = std::make_shared<FrameReadCache>();
    auto source = std::make_shared<GatedSource>(8, cache, true);
    AsyncFrameLoader loader;
    Deliveries seen(loader);

    std::vector<FramePayload> ahead;
    // Five candidates, 10 to 14, are offered so that the limit shows: only the first two are read,
    // in the order given.
    for (std::uint64_t index = 10; index < 15; ++index)
        ahead.push_back(sourced(source, index));
    loader.requestFrame(0, sourced(source, 0), std::move(ahead), cache);

    // Each next read starts from the completion step on this thread.
    ASSERT_TRUE(spinUntil([&] { return !seen.list.empty() && source->finished() >= 3; }));
    settle();
    EXPECT_EQ(source->reads(), (std::vector<std::uint64_t>{0, 10, 11}));
    // Prefetch reads are silent and hold no busy count.
    ASSERT_EQ(seen.list.size(), 1u);
    EXPECT_EQ(std::get<Ready>(seen.list.front()).frame, 0);
    EXPECT_EQ(source->busyDuringRead()[1], 0);
    EXPECT_EQ(source->busyDuringRead()[2], 0);
}

TEST(AsyncFrameLoader, DeliversHeldEmptyAndMismatchedFrames)
{
    auto cache = std::make_shared<FrameReadCache>();
    const SharedColors held = std::make_shared<const ColorList>(rampColors(6));
    // A store frame of 99 colours for a layout of 100 lamps.
    auto shortSource = std::make_shared<test::FixedSource>(rampColors(99));

    AsyncFrameLoader loader;
    Deliveries seen(loader);
    auto requestAndWait = [&](int frame, FramePayload payload) {
        const std::size_t before = seen.list.size();
        loader.requestFrame(frame, std::move(payload), {}, cache);
        // Waits for the busy count as well as the signal, so each request starts with the previous
        // one fully finished.
        return spinUntil([&] { return seen.list.size() > before && cache->busyReaders.load() == 0; });
    };

    ASSERT_TRUE(requestAndWait(1, FramePayload::fromColors(held)));
    // A payload without colours or source is delivered as an empty list, not as a null pointer or
    // a failure.
    ASSERT_TRUE(requestAndWait(2, FramePayload{}));
    // The source yields 99 colours where 100 are asked for, so this request ends in frameFailed.
    ASSERT_TRUE(requestAndWait(3, FramePayload::fromSource(shortSource, 0, 100)));
    // The loader stays usable after a failed read.
    ASSERT_TRUE(requestAndWait(4, FramePayload::fromColors(held)));
    settle();

    ASSERT_EQ(seen.list.size(), 4u);
    const Ready& heldFrame = std::get<Ready>(seen.list[0]);
    EXPECT_EQ(heldFrame.frame, 1);
    EXPECT_EQ(heldFrame.colors.get(), held.get()); // shared, not copied

    const Ready& emptyFrame = std::get<Ready>(seen.list[1]);
    EXPECT_EQ(emptyFrame.frame, 2);
    ASSERT_NE(emptyFrame.colors, nullptr);
    EXPECT_TRUE(emptyFrame.colors->empty());

    EXPECT_EQ(std::get<Failed>(seen.list[2]).error, QStringLiteral("帧数据长度与灯点布局不一致。"));
    EXPECT_EQ(std::get<Ready>(seen.list[3]).frame, 4);
}

TEST(AsyncFrameLoader, DestructionWaitsForTheRunningReadAndEmitsNothing)
{
    auto cache = std::make_shared<FrameReadCache>();
    auto source = std::make_shared<GatedSource>(8, cache);
    bool emitted = false;
    // Declared outside the block so it can be joined after the loader is gone.
    std::thread opener;
    {
        AsyncFrameLoader loader;
        QObject::connect(&loader, &AsyncFrameLoader::frameReady, [&] { emitted = true; });
        QObject::connect(&loader, &AsyncFrameLoader::frameFailed, [&] { emitted = true; });
        loader.requestFrame(3, sourced(source, 3), {sourced(source, 4)}, cache);
        ASSERT_TRUE(source->waitForReads(1));

        // The source has to be opened from another thread, because this one is about to block in
        // the loader's destructor. The 80 millisecond delay lets destruction begin while the read
        // is still held.
        opener = std::thread([source] {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            source->open();
        });
    }
    opener.join();
    // The destructor returned only after the read had ended.
    EXPECT_EQ(source->finished(), 1);
    EXPECT_EQ(cache->busyReaders.load(), 0);
    // Pumps events once more, so that a signal left queued by the destroyed loader would be
    // noticed.
    settle();
    EXPECT_FALSE(emitted);
}

} // namespace
} // namespace orvane
