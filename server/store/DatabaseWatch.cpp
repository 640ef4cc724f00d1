#include "store/DatabaseWatch.h"

#include "store/PostgresDatabase.h"
#include "store/ServiceLog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace orvane::server {

namespace {

using Clock = std::chrono::steady_clock;

// How often the database is asked, and how soon a refused one is asked again.
constexpr std::chrono::seconds kInterval{1};

// Until `socket` is ready or `until`, whichever is first, unless `stopFd` fires: 1 ready, 0 the
// time passed, -1 stopped.
int waitFor(int socket, bool forWrite, int stopFd, Clock::time_point until)
{
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}};
    const nfds_t count = socket < 0 ? 1 : 2;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        const int result = ::poll(fds, count, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (result < 0 && errno == EINTR)
            continue;
        if (fds[0].revents & POLLIN)
            return -1;
        return result > 0 ? 1 : 0;
    }
}

// The watch's connection waits as any does, and lets go at once when the watch stops.
class StoppableWaiter final : public PostgresWaiter {
public:
    explicit StoppableWaiter(int stopFd) : stopFd_(stopFd) {}
    bool wait(int socket, bool forWrite, Clock::time_point deadline, bool) override
    {
        return waitFor(socket, forWrite, stopFd_, deadline) > 0;
    }
    void forget(int) override {}

private:
    int stopFd_;
};

} // namespace

DatabaseWatch::DatabaseWatch(std::string address, std::chrono::milliseconds deadline)
    : address_(std::move(address)), deadline_(deadline), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (stopFd_ < 0)
        throw StoreError(StoreError::Kind::Other, std::string("cannot make an event descriptor: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

DatabaseWatch::~DatabaseWatch()
{
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
}

DatabaseWatch::State DatabaseWatch::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

bool DatabaseWatch::pause(Clock::time_point until)
{
    return Clock::now() >= until || waitFor(-1, false, stopFd_, until) == 0;
}

void DatabaseWatch::report(State state)
{
    std::lock_guard lock(mutex_);
    // The log tells each change once, not each look.
    if (!state.problem.empty() && state_.problem.empty())
        logWarning("the database cannot be reached (" + state.problem + "): /readyz answers 503 until it can");
    else if (state.slow && !state_.slow && state_.problem.empty())
        logWarning("the database has not answered for " + std::to_string(deadline_.count())
                   + " ms: this instance stays ready, and requests that need the database answer 503 busy meanwhile");
    else if (!state.slow && state.problem.empty() && (state_.slow || !state_.problem.empty()))
        logEvent("the database answers again");
    state_ = std::move(state);
}

void DatabaseWatch::run()
{
    StoppableWaiter waiter(stopFd_);
    std::unique_ptr<PostgresPipeline> pipeline;
    Clock::time_point retry{}; // a failed opening is tried again a look later
    for (;;) {
        if (!pipeline) {
            if (!pause(retry))
                return;
            retry = Clock::now() + kInterval;
            try {
                pipeline = std::make_unique<PostgresPipeline>(address_, waiter, deadline_, "orvane-server watch");
                retry = {};
            } catch (const StoreError& error) {
                if (stopping_)
                    return;
                report(error.unanswered() ? State{{}, true} : State{error.what(), false});
                continue;
            } catch (const std::exception& error) {
                report({error.what(), false});
                continue;
            }
        }
        try {
            const Clock::time_point asked = Clock::now();
            pipeline->send("SELECT 1", {});
            bool flushed = false;
            std::optional<PostgresPipeline::Answer> answer;
            while (!answer) {
                if (!flushed)
                    flushed = pipeline->flush();
                // Past the deadline the question stays asked: its answer, whenever it comes, says
                // the database is back.
                const bool late = Clock::now() >= asked + deadline_;
                if (late)
                    report({{}, true});
                const int ready = waitFor(pipeline->socket(), !flushed, stopFd_, late ? Clock::now() + kInterval : asked + deadline_);
                if (ready < 0)
                    return;
                if (ready == 0)
                    continue;
                std::vector<PostgresPipeline::Answer> answers = pipeline->receive();
                if (!answers.empty())
                    answer = std::move(answers.front());
            }
            if (answer->failure)
                std::rethrow_exception(answer->failure);
            if (answer->aborted)
                throw StoreError(StoreError::Kind::Busy, "the database did not run the look");
            report({});
        } catch (const std::exception& error) {
            // Lost, or refused the look: not ready until opening anew says otherwise. A database
            // going down may still take connections it never answers.
            report({error.what(), false});
            pipeline.reset();
            retry = Clock::now() + kInterval;
            continue;
        }
        // Between looks a connection the database ends (a stop, a restart) is heard at once.
        const int ready = waitFor(pipeline->socket(), false, stopFd_, Clock::now() + kInterval);
        if (ready < 0)
            return;
        if (ready > 0) {
            report({"the database ended the connection", false});
            pipeline.reset();
        }
    }
}

} // namespace orvane::server
