/*
 * Checks that PlaybackReadAhead reads coming frames within a byte budget, hands them out in
 * playing order, and announces a frame that was asked for too early. A GatedFrameSource holds its
 * reads until the gate is opened, so a test can look at reads that have begun but not finished.
 * Payloads over such a source go to start() with a first frame and a budget; take() then fetches
 * frames, and frameReady tells when a missing one has arrived. Expected bytes are computed from
 * the frame number, so a frame handed out in the wrong place shows as a mismatch.
 */
#include "animation/PlaybackReadAhead.h"
#include "support/GatedFrameSource.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace orvane {
namespace {

using test::GatedFrameSource;
using test::rampColors;
using test::waitFor;

// With 4 bytes a lamp one frame takes 32 bytes, so a budget of 3 * kFrameBytes is 96 bytes and
// holds three frames.
constexpr std::size_t kLamps = 8;
constexpr std::uint64_t kFrameBytes = 4 * kLamps; // as display colours

// The payloads share one source and differ only in their index. Some tests call this while the
// gate is shut, so building a payload must not wait for a read.
std::vector<FramePayload> framesOf(const std::shared_ptr<FrameSource>& source, std::uint64_t count)
{
    std::vector<FramePayload> frames;
    for (std::uint64_t i = 0; i < count; ++i)
        frames.push_back(FramePayload::fromSource(source, i, kLamps));
    return frames;
}

// The display bytes of ramp frame `index`.
std::vector<std::uint8_t> rampBytes(std::uint64_t index)
{
    // Frame numbers in these tests stay below 20, so the cast to a byte loses nothing.
    const DisplayColors colors = DisplayColors::fromColors(rampColors(kLamps, static_cast<std::uint8_t>(index)));
    return {colors.bytes.begin(), colors.bytes.end()};
}

std::vector<std::uint8_t> bytesOf(const DisplayColors& colors) { return {colors.bytes.begin(), colors.bytes.end()}; }

// Gives late, unwanted reads and signals a chance to happen.
void settle()
{
    // Queued signals are delivered only while events are processed, so this pumps the loop for 60
    // ms. A plain sleep would let a wrong queued signal go unnoticed.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Reads on several threads arrive in no fixed order, so they are compared as a set. A set hides a
// frame read twice; the count of reads() has to be checked for that.
std::set<std::uint64_t> readSet(const GatedFrameSource& source)
{
    const std::vector<std::uint64_t> reads = source.reads();
    return {reads.begin(), reads.end()};
}

// Records announced frames in order of arrival. The connected lambda holds `this`, so the object
// must stay where it is while signals can come.
struct Announced {
    explicit Announced(PlaybackReadAhead& readAhead)
    {
        QObject::connect(&readAhead, &PlaybackReadAhead::frameReady,
                         [this](std::size_t frame) { frames.push_back(frame); });
    }
    std::vector<std::size_t> frames;
};

// Takes `frame`, waiting for its announcement when it has not been read yet.
PlaybackReadAhead::Taken takeWhenRead(PlaybackReadAhead& readAhead, Announced& announced, std::size_t frame)
{
    // Cleared before the first take: an old announcement of the same frame would end the wait
    // below at once, and the second take would come too early.
    announced.frames.clear();
    PlaybackReadAhead::Taken taken = readAhead.take(frame);
    if (taken.ready)
        return taken;
    // A timeout is reported but does not end the test here; the caller gets whatever the second
    // take returns and checks `ready` itself.
    if (!waitFor([&] { return std::count(announced.frames.begin(), announced.frames.end(), frame) > 0; }))
        ADD_FAILURE() << "frame " << frame << " was never announced";
    return readAhead.take(frame);
}

TEST(PlaybackReadAhead, ReadsTheNextFramesInPlayingOrderOnSeveralThreadsWithinItsLimits)
{
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::set<std::uint64_t> firstReads; // starting at frame 17 of 20
    };
    // A budget of 100 frames leaves the cap of eight frames as the limit, 96 bytes hold three
    // frames, and a single byte still lets one frame through. Starting at 17 of 20, the order
    // wraps after 19 to 0.
    const Case cases[] = {
        {"count", 100 * kFrameBytes, {17, 18, 19, 0, 1, 2, 3, 4}},
        {"bytes", 3 * kFrameBytes, {17, 18, 19}},
        {"one frame at least", 1, {17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = std::make_shared<FrameReadCache>();
        auto source = std::make_shared<GatedFrameSource>(kLamps, cache);
        PlaybackReadAhead readAhead;
        readAhead.start(framesOf(source, 20), 17, c.budget);
        // Reads run side by side: as many wait at the gate at once as there are threads.
        const std::size_t parallel =
            std::min<std::size_t>(static_cast<std::size_t>(readAhead.threadCount()), c.firstReads.size());
        // The gate is still shut, so reads can only pile up here if they run on different threads.
        // The smaller of thread count and expected reads is used because the one-byte case starts
        // a single read.
        ASSERT_TRUE(source->waitForReads(parallel));
        source->open();
        ASSERT_TRUE(waitFor([&] { return static_cast<std::size_t>(source->finished()) >= c.firstReads.size(); }));
        // The wait above ends at the expected number of reads; this pause gives a read beyond the
        // limit time to show itself.
        settle();
        EXPECT_EQ(readSet(*source), c.firstReads);
        EXPECT_EQ(cache->busyReaders.load(), 0) << "reading ahead is a prefetch";

        // Taking a frame makes room for the next one in order.
        const PlaybackReadAhead::Taken taken = readAhead.take(17);
        ASSERT_TRUE(taken.ready);
        EXPECT_EQ(bytesOf(taken.colors), rampBytes(17));
        // The first frame after the window: (17 + 8) % 20 = 5, (17 + 3) % 20 = 0 and (17 + 1) % 20
        // = 18.
        const std::uint64_t following = (17 + c.firstReads.size()) % 20;
        ASSERT_TRUE(waitFor([&] { return readSet(*source).count(following) == 1; }));
        settle();
        // Counts the list, not the set, so a frame read a second time fails as well as one read
        // too many.
        EXPECT_EQ(source->reads().size(), c.firstReads.size() + 1);
    }
}

TEST(PlaybackReadAhead, AFrameNotReadYetIsAnnouncedOnceReadAndFramesComeInOrder)
{
    auto cache = std::make_shared<FrameReadCache>();
    auto source = std::make_shared<GatedFrameSource>(kLamps, cache);
    PlaybackReadAhead readAhead;
    Announced announced(readAhead);
    readAhead.start(framesOf(source, 5), 0, 2 * kFrameBytes);
    ASSERT_TRUE(source->waitForReads(1));
    // Asking for a frame that is not there yet is what makes its announcement due.
    EXPECT_FALSE(readAhead.take(0).ready);
    settle();
    EXPECT_TRUE(announced.frames.empty());

    source->open();
    ASSERT_TRUE(waitFor([&] { return !announced.frames.empty(); }));
    // The budget covers two frames, but only the one asked for is announced.
    EXPECT_EQ(announced.frames, std::vector<std::size_t>{0});
    // Round the effect and on: every frame in order.
    for (std::uint64_t k = 0; k < 12; ++k) {
        // Twelve steps over five frames go round twice and on to frame 1, so the wrap from 4 to 0
        // is crossed two times.
        const auto frame = static_cast<std::size_t>(k % 5);
        const PlaybackReadAhead::Taken taken = takeWhenRead(readAhead, announced, frame);
        ASSERT_TRUE(taken.ready) << "frame " << frame;
        EXPECT_TRUE(taken.error.isEmpty());
        EXPECT_EQ(bytesOf(taken.colors), rampBytes(frame)) << "frame " << frame;
    }
}

TEST(PlaybackReadAhead, AJumpStartsOverAndAFailedReadIsHandedOutInItsPlace)
{
    auto cache = std::make_shared<FrameReadCache>();
    // No open() follows in this test: a source built with `true` is relied on to finish its reads
    // by itself.
    auto source = std::make_shared<GatedFrameSource>(kLamps, cache, true);
    std::vector<FramePayload> frames = framesOf(source, 10);
    // Frame 6 promises more colours than its source gives.
    frames[6] = FramePayload::fromSource(source, 6, kLamps + 1);
    PlaybackReadAhead readAhead;
    Announced announced(readAhead);
    readAhead.start(frames, 0, 4 * kFrameBytes);
    // The budget holds four frames, so this waits until the window is full before the jump.
    ASSERT_TRUE(waitFor([&] { return source->finished() >= 4; }));

    // The user picks frame 5 while frames 0 to 3 wait: reading starts over from there.
    PlaybackReadAhead::Taken taken = takeWhenRead(readAhead, announced, 5);
    ASSERT_TRUE(taken.ready);
    EXPECT_EQ(bytesOf(taken.colors), rampBytes(5));
    taken = takeWhenRead(readAhead, announced, 6);
    ASSERT_TRUE(taken.ready);
    // A failed read still counts as ready: it carries an error and no colours, so playback is not
    // left waiting for it.
    EXPECT_EQ(taken.error, QStringLiteral("帧数据长度与灯点布局不一致。"));
    EXPECT_TRUE(taken.colors.empty());
    // And it goes on past the failed frame.
    taken = takeWhenRead(readAhead, announced, 7);
    EXPECT_EQ(bytesOf(taken.colors), rampBytes(7));
}

// Two sources are needed because the first one's gate is opened halfway, while the second part
// needs a read that is still held back.
TEST(PlaybackReadAhead, StopAndDestructionDropTheReadsRunningUnseen)
{
    auto cache = std::make_shared<FrameReadCache>();
    auto source = std::make_shared<GatedFrameSource>(kLamps, cache);
    auto gated = std::make_shared<GatedFrameSource>(kLamps, cache);
    std::thread opener;
    // Declared outside the block so that it outlives the read-ahead and can record a signal sent
    // during destruction.
    std::vector<std::size_t> late;
    {
        PlaybackReadAhead readAhead;
        Announced announced(readAhead);
        readAhead.start(framesOf(source, 5), 0, 100 * kFrameBytes);
        ASSERT_TRUE(source->waitForReads(1));
        // Frame 0 is now wanted, so its read would be announced if stop() did not drop it.
        EXPECT_FALSE(readAhead.take(0).ready);
        readAhead.stop();
        EXPECT_FALSE(readAhead.isRunning());
        source->open();
        // Every read that began has to end first; only then does silence show that the result was
        // dropped.
        ASSERT_TRUE(waitFor([&] { return source->finished() == static_cast<int>(source->reads().size()); }));
        settle();
        EXPECT_TRUE(announced.frames.empty());
        EXPECT_FALSE(readAhead.take(0).ready);

        // Destroyed while a read runs: it waits for the read and emits nothing.
        readAhead.start(framesOf(gated, 5), 0, 100 * kFrameBytes);
        ASSERT_TRUE(gated->waitForReads(1));
        EXPECT_FALSE(readAhead.take(0).ready);
        QObject::connect(&readAhead, &PlaybackReadAhead::frameReady,
                         [&late](std::size_t frame) { late.push_back(frame); });
        // The destructor at the end of the block waits for the held read, so the gate must be
        // opened from another thread; otherwise the test would hang.
        opener = std::thread([gated] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gated->open();
        });
    }
    opener.join();
    EXPECT_EQ(gated->finished(), static_cast<int>(gated->reads().size()));
    settle();
    EXPECT_TRUE(late.empty());
}

} // namespace
} // namespace orvane
