#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::server {

// Whether a PostgreSQL database answers, looked at on a connection and a thread of its own, for
// the readiness check, which reads it at once however long the database takes: asked every
// second, and heard at once when the database ends the connection (a stop, a restart). A database
// that refuses (stopped, unreachable, a wrong password) is a problem; one that has not answered
// within the deadline is slow, which is not: every instance on a shared database sees the same,
// and taking them all out of a balancer would leave no one to answer.
class DatabaseWatch {
public:
    DatabaseWatch(std::string address, std::chrono::milliseconds deadline);
    ~DatabaseWatch();
    DatabaseWatch(const DatabaseWatch&) = delete;
    DatabaseWatch& operator=(const DatabaseWatch&) = delete;

    struct State {
        std::string problem; // why the database cannot be reached; empty while it can
        bool slow = false;   // the last look has had no answer within the deadline
    };
    State state() const;

private:
    void run();
    // Until `until` or the stop; false once stopped.
    bool pause(std::chrono::steady_clock::time_point until);
    void report(State state);

    std::string address_;
    std::chrono::milliseconds deadline_;
    int stopFd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    State state_;
    std::chrono::steady_clock::time_point slowSince_{};
    std::thread thread_;
};

} // namespace orvane::server
