#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::server {

class Services;
class SqlConnection;

// An event channel open in this process: what the sweep renews presence for and checks the
// sign-in of. `endCode` asks the channel to close (it looks when woken).
struct ChannelHold {
    std::string endpointId;
    std::int64_t userId = 0;
    std::string familyId;
    std::function<void()> wake;
    std::atomic<int> endCode{0};
    // When the client last showed a sign of life: the opening, a frame, an answer to a ping.
    std::atomic<std::int64_t> heardAt{0};
    // Set before the channel's close writes `heardAt` as the endpoint's last sign of life.
    std::atomic<bool> ended{false};
};

// The channels of a service open in this process.
void holdChannel(const Services& services, const std::shared_ptr<ChannelHold>& hold);
void releaseChannel(const Services& services, const std::shared_ptr<ChannelHold>& hold);
std::vector<std::shared_ptr<ChannelHold>> heldChannels(const Services& services);

// Ends what lapsed in the interconnect, every sweep period, on a thread of its own while it
// lives: endpoints whose heartbeats and channels fell silent go offline, connections whose lease
// a party let lapse close, unanswered invitations close, LAN routes nobody renews end or wait for
// the editor's fall back, long-gone endpoints go with their logs, and the logs keep their bound.
// Each change is an event, so both sides hear of it. Presence of the channels open here is renewed
// in the database, and a channel whose sign-in ended is closed. Everything lives in the database,
// so several instances may sweep one store.
class InteropSweeper {
public:
    explicit InteropSweeper(Services& services);
    ~InteropSweeper();
    InteropSweeper(const InteropSweeper&) = delete;
    InteropSweeper& operator=(const InteropSweeper&) = delete;

    // One sweep now (tests; the thread calls it).
    void sweep();

private:
    void run();
    void renewChannels(std::int64_t now);
    // Moves leases and presence on by the time since the last sweep, when that was longer than
    // a few periods.
    void forgiveDowntime(SqlConnection& connection, std::int64_t now);
    void checkSignIns();

    Services& services_;
    std::int64_t lastRenewal_ = 0;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace orvane::server
