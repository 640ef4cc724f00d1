#include "store/PostgresLoop.h"

#include "store/LoopFiber.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::server {

namespace asio = boost::asio;

PostgresLoopConnections::PostgresLoopConnections(asio::io_context& loop, std::string address,
                                                 std::chrono::milliseconds deadline, std::size_t most)
    : loop_(loop), address_(std::move(address)), deadline_(deadline), most_(std::max<std::size_t>(1, most)), sweep_(loop)
{
}

PostgresLoopConnections::~PostgresLoopConnections()
{
    // Their sockets are let go of while the watches are still here.
    idle_.clear();
    for (auto& [socket, descriptor] : sockets_)
        descriptor->release();
}

std::unique_ptr<SqlConnection> PostgresLoopConnections::openOne()
{
    try {
        return openPostgres(address_, *this, deadline_);
    } catch (...) {
        // The slot goes to whoever waits, who tries for themselves.
        --open_;
        if (const std::shared_ptr<Waiting> next = nextWaiting()) {
            next->mayOpen = true;
            ++open_;
            asio::post(loop_, [next] { next->fiber->resume(); });
        }
        throw;
    }
}

std::shared_ptr<PostgresLoopConnections::Waiting> PostgresLoopConnections::nextWaiting()
{
    while (!waiting_.empty()) {
        std::shared_ptr<Waiting> next = std::move(waiting_.front());
        waiting_.pop_front();
        if (!next->done) {
            next->done = true;
            return next;
        }
    }
    return nullptr;
}

std::unique_ptr<SqlConnection> PostgresLoopConnections::take()
{
    LoopFiber* const fiber = LoopFiber::current();
    if (!fiber)
        throw std::logic_error("a loop's database connection is taken outside a fiber");
    if (!idle_.empty()) {
        std::unique_ptr<SqlConnection> connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
    }
    if (open_ < most_) {
        ++open_;
        return openOne();
    }
    auto waiting = std::make_shared<Waiting>();
    waiting->fiber = fiber;
    waiting->deadline = std::chrono::steady_clock::now() + deadline_;
    waiting_.push_back(waiting);
    watchDeadline(waiting);
    fiber->suspend();
    if (waiting->handed)
        return std::move(waiting->handed);
    if (waiting->mayOpen)
        return openOne();
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), waiting), waiting_.end());
    throw StoreError(StoreError::Kind::Busy,
                     "no connection to the database came free within " + std::to_string(deadline_.count()) + " ms");
}

void PostgresLoopConnections::giveBack(std::unique_ptr<SqlConnection> connection)
{
    if (!connection->usable() || connection->inTransaction()) {
        connection.reset();
        if (const std::shared_ptr<Waiting> next = nextWaiting()) {
            next->mayOpen = true;
            asio::post(loop_, [next] { next->fiber->resume(); });
        } else {
            --open_;
        }
        return;
    }
    if (const std::shared_ptr<Waiting> next = nextWaiting()) {
        next->handed = std::move(connection);
        asio::post(loop_, [next] { next->fiber->resume(); });
        return;
    }
    idle_.push_back(std::move(connection));
}

bool PostgresLoopConnections::wait(int socket, bool forWrite, std::chrono::steady_clock::time_point deadline, bool looked)
{
    // The loop's reactor tells only of changes: what is there already is looked at here.
    if (!looked) {
        pollfd ready{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        if (::poll(&ready, 1, 0) > 0)
            return true;
    }
    if (std::chrono::steady_clock::now() >= deadline)
        return false;
    LoopFiber* const fiber = LoopFiber::current();
    if (!fiber)
        throw std::logic_error("a loop's database connection waits outside a fiber");
    std::unique_ptr<asio::posix::stream_descriptor>& descriptor = sockets_[socket];
    if (!descriptor)
        descriptor = std::make_unique<asio::posix::stream_descriptor>(loop_, socket);
    struct Outcome : Pending {
        bool ready = false;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->fiber = fiber;
    outcome->deadline = deadline;
    watchDeadline(outcome);
    // Asked anew, the reactor tells at once of a socket that became ready since it was looked at.
    descriptor->async_wait(forWrite ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                           [outcome](const boost::system::error_code& error) {
                               if (error == asio::error::operation_aborted || outcome->done)
                                   return;
                               outcome->done = true;
                               outcome->ready = true;
                               outcome->fiber->resume();
                           });
    fiber->suspend();
    if (!outcome->ready)
        descriptor->cancel();
    return outcome->ready;
}

void PostgresLoopConnections::watchDeadline(std::shared_ptr<Pending> pending)
{
    deadlines_.push_back(std::move(pending));
    armSweep();
}

void PostgresLoopConnections::armSweep()
{
    if (sweeping_)
        return;
    sweeping_ = true;
    // Deadlines are a statement's timeout and more: a tenth of a second late is nothing to them.
    sweep_.expires_after(std::chrono::milliseconds(100));
    sweep_.async_wait([this](const boost::system::error_code& error) {
        if (error)
            return; // going away
        sweepDeadlines();
    });
}

void PostgresLoopConnections::sweepDeadlines()
{
    sweeping_ = false;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Pending>> expired;
    std::erase_if(deadlines_, [&](const std::shared_ptr<Pending>& pending) {
        if (pending->done)
            return true;
        if (pending->deadline > now)
            return false;
        pending->done = true;
        expired.push_back(pending);
        return true;
    });
    if (!deadlines_.empty())
        armSweep(); // before any fiber runs, which may add deadlines of its own
    for (const std::shared_ptr<Pending>& pending : expired)
        pending->fiber->resume();
}

void PostgresLoopConnections::forget(int socket)
{
    const auto found = sockets_.find(socket);
    if (found == sockets_.end())
        return;
    found->second->release();
    sockets_.erase(found);
}

} // namespace orvane::server
