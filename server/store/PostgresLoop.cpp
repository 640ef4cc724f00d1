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
    : loop_(loop), address_(std::move(address)), deadline_(deadline), most_(std::max<std::size_t>(1, most))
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
    waiting_.push_back(waiting);
    asio::steady_timer timer(loop_, deadline_);
    timer.async_wait([waiting](const boost::system::error_code& error) {
        if (error || waiting->done)
            return;
        waiting->done = true;
        waiting->fiber->resume();
    });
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

bool PostgresLoopConnections::wait(int socket, bool forWrite, std::chrono::steady_clock::time_point deadline)
{
    // The loop's reactor tells only of changes: what is there already is looked at here.
    pollfd ready{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    if (::poll(&ready, 1, 0) > 0)
        return true;
    if (std::chrono::steady_clock::now() >= deadline)
        return false;
    LoopFiber* const fiber = LoopFiber::current();
    if (!fiber)
        throw std::logic_error("a loop's database connection waits outside a fiber");
    std::unique_ptr<asio::posix::stream_descriptor>& descriptor = sockets_[socket];
    if (!descriptor)
        descriptor = std::make_unique<asio::posix::stream_descriptor>(loop_, socket);
    struct Outcome {
        bool done = false;
        bool ready = false;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::steady_timer timer(loop_, deadline);
    timer.async_wait([fiber, outcome](const boost::system::error_code& error) {
        if (error || outcome->done)
            return;
        outcome->done = true;
        fiber->resume();
    });
    descriptor->async_wait(forWrite ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                           [fiber, outcome](const boost::system::error_code& error) {
                               if (error == asio::error::operation_aborted || outcome->done)
                                   return;
                               outcome->done = true;
                               outcome->ready = true;
                               fiber->resume();
                           });
    fiber->suspend();
    if (!outcome->ready)
        descriptor->cancel();
    return outcome->ready;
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
