#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace orvane::server {

struct Reply;

// What one password hash at log2 cost `costLog2` holds in memory (scrypt's 128 * r * N bytes).
std::uint64_t passwordHashBytes(int costLog2);
// How many password hashes run at once unless configured: one per core, as many as fit in
// `memoryBound` bytes at `costLog2`, at least one.
int defaultPasswordHashesAtOnce(int costLog2, std::uint64_t memoryBound);

// The line of requests that hash a password (sign-ins, registrations): at most `width` hashes run
// at once, taken in the order asked. A request waits for its turn only while it can still be
// answered within `patience` of its arrival, by what the last hashes took; one that cannot is
// refused with 503 and a Retry-After as soon as that is clear: at once, or before any hash was
// timed (the first burst after a start), when its patience is up. Nothing is timed ahead: the
// hashes of the accounts may have other costs than new ones get. The refused are told to come
// back one after another at the pace the line drains, from when it will have room again, so that
// they neither return all at once nor leave it idle.
class PasswordHashing {
public:
    using Clock = std::chrono::steady_clock;

    PasswordHashing(int width, std::chrono::milliseconds patience);

    // One hash's turn, held for as long as the hash runs. Waits for it, or throws the refusal
    // (an ApiError 503 with Retry-After) once it could no longer come in time. `arrived` is when
    // the request came in (before it waited for a thread); the epoch's time stands for now.
    class Turn {
    public:
        Turn(PasswordHashing& line, Clock::time_point arrived);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        PasswordHashing& line_;
        Clock::time_point started_;
    };

    // The refusal of a request that arrives now while `queuedBefore` more requests are already on
    // their way to a turn (waiting for a thread of the front); nothing when it may join the line.
    std::optional<Reply> refusalOnArrival(std::size_t queuedBefore);

    int width() const { return width_; }
    std::chrono::milliseconds patience() const { return patience_; }
    // Requests waiting for a turn right now.
    int waiting();
    // What one hash takes by the last ones (zero before any was timed).
    Clock::duration hashTime();

private:
    // Whether a request with `ahead` requests in line before it must wait for a slot (and a hash
    // has been timed, to tell for how long).
    bool mustWait(std::size_t ahead) const;
    // When a request with `ahead` requests in line before it (not yet hashing) would be answered.
    Clock::time_point finishWith(std::size_t ahead, Clock::time_point now) const;
    // A refusal of a request that would be answered at `finish`: the seconds until it comes back.
    std::int64_t returnAfter(Clock::time_point finish, Clock::time_point now);
    void timed(Clock::duration took);

    const int width_;
    const std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint64_t> line_; // the waiting turns' numbers, first asked first
    std::uint64_t nextNumber_ = 0;
    int running_ = 0;
    Clock::duration hashTime_{};
    Clock::time_point lastReturn_{}; // the latest time a refused request was told to come back
};

} // namespace orvane::server
