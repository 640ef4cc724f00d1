#include "contract/PasswordHashing.h"

#include "contract/Api.h"
#include "store/Metrics.h"

#include <algorithm>
#include <string>
#include <thread>

namespace orvane::server {

namespace {

// A refused request is told to come back within this at the latest, however long the line.
constexpr std::chrono::seconds kLongestReturn{60};

MetricCounter& refusedHashes =
    MetricRegistry::global()
        .counters("orvane_password_hashes_refused_total",
                  "Sign-ins and registrations turned away (503 with Retry-After) because their password hash "
                  "could not have been done in time.")
        .counter();

constexpr const char* kBusyNote = "password hashes: the line would answer too late";

std::string busyText(std::int64_t seconds)
{
    return "服务器正忙，请在 " + std::to_string(seconds) + " 秒后再试。";
}

[[noreturn]] void throwBusy(std::int64_t seconds)
{
    ApiError error(503, busyText(seconds), "busy");
    error.headers.emplace_back("Retry-After", std::to_string(seconds));
    throw error;
}

} // namespace

std::uint64_t passwordHashBytes(int costLog2)
{
    // scrypt with r = 8: 128 * 8 bytes for each of its N blocks.
    return std::uint64_t{1024} << costLog2;
}

int defaultPasswordHashesAtOnce(int costLog2, std::uint64_t memoryBound)
{
    const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t fit = memoryBound / passwordHashBytes(costLog2);
    return static_cast<int>(std::max<std::uint64_t>(1, std::min(cores, fit)));
}

PasswordHashing::PasswordHashing(int width, std::chrono::milliseconds patience)
    : width_(std::max(1, width)), patience_(patience)
{
}

PasswordHashing::Turn::Turn(PasswordHashing& line, Clock::time_point arrived) : line_(line)
{
    std::unique_lock lock(line.mutex_);
    Clock::time_point now = Clock::now();
    const Clock::time_point deadline = (arrived == Clock::time_point{} ? now : arrived) + line.patience_;
    // Refused at once when what the line holds already puts its answer past the deadline.
    if (line.mustWait(line.line_.size())) {
        const Clock::time_point finish = line.finishWith(line.line_.size(), now);
        if (finish > deadline)
            throwBusy(line.returnAfter(finish, now));
    }
    const std::uint64_t number = line.nextNumber_++;
    line.line_.push_back(number);
    while (line.line_.front() != number || line.running_ >= line.width_) {
        // The latest start that still answers in time, by what a hash takes now.
        const Clock::time_point latest = deadline - line.hashTime_;
        if (now >= latest) {
            const auto at = std::find(line.line_.begin(), line.line_.end(), number);
            const auto ahead = static_cast<std::size_t>(at - line.line_.begin());
            line.line_.erase(at);
            line.changed_.notify_all();
            throwBusy(line.returnAfter(line.finishWith(ahead, now), now));
        }
        line.changed_.wait_until(lock, latest);
        now = Clock::now();
    }
    line.line_.pop_front();
    ++line.running_;
    // The next in line may start too when a slot is still free.
    line.changed_.notify_all();
    started_ = Clock::now();
}

PasswordHashing::Turn::~Turn()
{
    {
        std::lock_guard lock(line_.mutex_);
        --line_.running_;
        line_.timed(Clock::now() - started_);
    }
    line_.changed_.notify_all();
}

std::optional<Reply> PasswordHashing::refusalOnArrival(std::size_t queuedBefore)
{
    std::lock_guard lock(mutex_);
    if (!mustWait(line_.size() + queuedBefore))
        return std::nullopt;
    const Clock::time_point now = Clock::now();
    const Clock::time_point finish = finishWith(line_.size() + queuedBefore, now);
    if (finish <= now + patience_)
        return std::nullopt;
    const std::int64_t seconds = returnAfter(finish, now);
    Reply reply = Reply::error(503, busyText(seconds), "busy");
    reply.headers.emplace_back("Retry-After", std::to_string(seconds));
    reply.logNote = kBusyNote;
    return reply;
}

int PasswordHashing::waiting()
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(line_.size());
}

PasswordHashing::Clock::duration PasswordHashing::hashTime()
{
    std::lock_guard lock(mutex_);
    return hashTime_;
}

bool PasswordHashing::mustWait(std::size_t ahead) const
{
    // One that could start at once is never refused, however long a hash takes: waiting would
    // not answer it sooner. Before any hash was timed, nothing is refused on arrival.
    return hashTime_ > Clock::duration::zero() && ahead + static_cast<std::size_t>(running_) >= static_cast<std::size_t>(width_);
}

PasswordHashing::Clock::time_point PasswordHashing::finishWith(std::size_t ahead, Clock::time_point now) const
{
    // Every running hash and every one ahead must end, `width_` at a time, before this one
    // starts: the running ones have part of theirs behind them, which makes up for the time the
    // requests take around their hashes.
    const std::size_t busy = ahead + static_cast<std::size_t>(running_);
    const auto width = static_cast<std::size_t>(width_);
    if (busy < width)
        return now + hashTime_;
    const auto rounds = static_cast<Clock::rep>(busy - width + 1);
    return now + hashTime_ * rounds / width_ + hashTime_;
}

std::int64_t PasswordHashing::returnAfter(Clock::time_point finish, Clock::time_point now)
{
    // Back when the line ahead of it would take half the patience, and after those refused
    // before it, at the pace the line drains.
    const Clock::duration pace = hashTime_ / width_;
    Clock::time_point back = std::max({now + std::chrono::seconds(1), finish - patience_ / 2, lastReturn_ + pace});
    back = std::min(back, now + kLongestReturn);
    lastReturn_ = back;
    const std::int64_t seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(back - now).count());
    refusedHashes.add();
    return seconds;
}

void PasswordHashing::timed(Clock::duration took)
{
    hashTime_ = hashTime_ <= Clock::duration::zero() ? took : (hashTime_ * 3 + took) / 4;
}

} // namespace orvane::server
