/*
 * Lets fibers on one asio loop use PostgreSQL without blocking the loop's thread: a fiber that
 * must wait leaves a record of itself, suspends, and is resumed by whatever settles that record
 * first. Whole connections are lent through take and giveBack up to a limit, with a queue for
 * fibers that find none free. Short reads go through quickRead into one shared pipeline, flushed
 * and read by handlers on the loop and replaced once it is lost or stalls. The done flag of a
 * record is set by whoever settles it, so that a result and the deadline sweep do not both resume
 * the fiber. No state here is locked, so calls belong on the loop's thread.
 */
#include "store/PostgresLoop.h"

#include "store/LoopFiber.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::server {

namespace asio = boost::asio;

// The pipeline takes one connection out of the limit: with most = 8, seven are lent and one
// carries the short reads. With most = 1 or 0 there is one to lend and no pipeline.
PostgresLoopConnections::PostgresLoopConnections(asio::io_context& loop, std::string address,
                                                 std::chrono::milliseconds deadline, std::size_t most)
    : loop_(loop), address_(std::move(address)), deadline_(deadline), most_(most >= 2 ? most - 1 : 1), sweep_(loop),
      pipelined_(most >= 2)
{
}

PostgresLoopConnections::~PostgresLoopConnections()
{
    // Their sockets are let go of while the watches are still here.
    pipeline_.reset();
    idle_.clear();
    // A descriptor would close its socket when destroyed; releasing it leaves the closing to the
    // connection that owns the socket.
    for (auto& [socket, descriptor] : sockets_)
        descriptor->release();
}

// The caller has already counted the new connection in open_; on failure that count is taken back,
// or passed on to the next in the queue.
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

// Takes the longest waiting fiber that has not timed out and marks it done, so the sweep leaves it
// alone. The caller must then resume it, as nothing else will.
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

// Tries an idle connection, then a new one, then the queue. The result has to come back through
// giveBack, or its slot stays counted in open_.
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
    // Counted before connecting, which may suspend this fiber: another fiber calling take
    // meanwhile would otherwise open one past the limit.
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
    // Three ways to wake: with a connection, with leave to open one (the slot is already counted
    // in open_), or with neither, when the deadline passed.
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
    // A connection still inside a transaction is closed rather than reused, or the next borrower's
    // statements would run in that transaction. Its slot goes to a waiting fiber with open_
    // unchanged, and is given up only when nobody waits.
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
        // Posted, not resumed here, so that the waiting fiber starts from the loop and not nested
        // inside the one giving the connection back.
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
        // A timeout of 0 makes this a look, not a wait. An error or hang-up on the socket counts
        // as ready too, so the caller meets it on its next read or write.
        if (::poll(&ready, 1, 0) > 0)
            return true;
    }
    if (std::chrono::steady_clock::now() >= deadline)
        return false;
    LoopFiber* const fiber = LoopFiber::current();
    if (!fiber)
        throw std::logic_error("a loop's database connection waits outside a fiber");
    asio::posix::stream_descriptor& descriptor = watch(socket);
    struct Outcome : Pending {
        bool ready = false;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->fiber = fiber;
    outcome->deadline = deadline;
    watchDeadline(outcome);
    // Asked anew, the reactor tells at once of a socket that became ready since it was looked at.
    descriptor.async_wait(forWrite ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                           [outcome](const boost::system::error_code& error) {
                               // Once the sweep has marked the outcome done, the fiber has been
                               // resumed for its timeout and must not be resumed again. Errors
                               // other than a cancel count as ready, for the caller to find on the
                               // socket.
                               if (error == asio::error::operation_aborted || outcome->done)
                                   return;
                               outcome->done = true;
                               outcome->ready = true;
                               outcome->fiber->resume();
                           });
    fiber->suspend();
    // After a timeout the reactor still holds the wait; cancelling ends it, and its handler
    // returns at the aborted error.
    if (!outcome->ready)
        descriptor.cancel();
    return outcome->ready;
}

// One descriptor is kept per socket and reused for later waits, until forget or the destructor
// releases it.
asio::posix::stream_descriptor& PostgresLoopConnections::watch(int socket)
{
    std::unique_ptr<asio::posix::stream_descriptor>& descriptor = sockets_[socket];
    if (!descriptor)
        descriptor = std::make_unique<asio::posix::stream_descriptor>(loop_, socket);
    return *descriptor;
}

// Sends the read on the shared pipeline and suspends until readPipeline, dropPipeline or the sweep
// settles it. One deadline covers all attempts, the opening of the pipeline included.
std::vector<SqlRow> PostgresLoopConnections::quickRead(std::string_view sql, const SqlParams& params)
{
    if (!pipelined_)
        return LoopConnections::quickRead(sql, params);
    LoopFiber* const fiber = LoopFiber::current();
    if (!fiber)
        throw std::logic_error("a short read on a loop outside a fiber");
    // As a statement's: its timeout, and a second more for a database that stopped.
    const auto deadline = std::chrono::steady_clock::now() + deadline_ + std::chrono::seconds(1);
    // A read the lost connection took with it is asked once more, on a new one; one that did not
    // run because a read before it failed is asked again until its deadline.
    for (bool again = false;;) {
        if (!pipeline_)
            openPipeline(deadline);
        const std::uint64_t generation = pipelineGeneration_;
        try {
            pipeline_->send(sql, params);
        } catch (const StoreError& error) {
            if (error.kind() != StoreError::Kind::Busy)
                throw;
            dropPipeline(true);
            // The first loss yields false and loops; a second one throws. Aborted reads do not
            // touch this flag, so only the deadline bounds their repeats.
            if (std::exchange(again, true))
                throw;
            continue;
        }
        auto asked = std::make_shared<Asked>();
        asked->fiber = fiber;
        asked->deadline = deadline;
        // Answers carry no name and are matched by position, so asked_ must keep the order of
        // send. Nothing suspends between the two, so no other fiber's read can slip in.
        asked_.push_back(asked);
        watchDeadline(asked);
        postFlush();
        watchPipeline();
        fiber->suspend();
        if (asked->answer) {
            if (asked->answer->failure)
                std::rethrow_exception(asked->answer->failure);
            if (!asked->answer->aborted)
                return std::move(asked->answer->rows);
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            throw StoreError(StoreError::Kind::Busy,
                             "the database did not answer within " + std::to_string(deadline_.count()) + " ms");
        }
        if (asked->lost) {
            if (std::exchange(again, true))
                throw StoreError(StoreError::Kind::Busy, "the database connection was lost");
            continue;
        }
        // Its deadline passed. The database holds what was sent before it too, so the pipeline
        // goes, and the reads still in it fail as this one.
        if (generation == pipelineGeneration_)
            dropPipeline(false);
        throw StoreError(StoreError::Kind::Busy,
                         "the database did not answer within " + std::to_string(deadline_.count()) + " ms");
    }
}

// Connecting suspends the fiber, so pipelineOpening_ keeps others from opening a second pipeline
// meanwhile. Returns with pipeline_ set, or throws.
void PostgresLoopConnections::openPipeline(std::chrono::steady_clock::time_point deadline)
{
    LoopFiber* const fiber = LoopFiber::current();
    while (pipelineOpening_) {
        // Another fiber opens it: this one waits for that, within its own deadline.
        auto pending = std::make_shared<Pending>();
        pending->fiber = fiber;
        pending->deadline = deadline;
        awaitingPipeline_.push_back(pending);
        watchDeadline(pending);
        fiber->suspend();
        if (pipeline_)
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw StoreError(StoreError::Kind::Busy, "no connection to the database came within "
                                                         + std::to_string(deadline_.count()) + " ms");
    }
    if (pipeline_)
        return;
    pipelineOpening_ = true;
    std::exception_ptr failure;
    try {
        pipeline_ = std::make_unique<PostgresPipeline>(address_, static_cast<PostgresWaiter&>(*this), deadline_);
    } catch (...) {
        // Kept until the flag is cleared and the waiting fibers are woken; thrown straight away,
        // it would leave pipelineOpening_ set and later reads waiting for nobody.
        failure = std::current_exception();
    }
    pipelineOpening_ = false;
    // Had this one failed, those who waited try for themselves.
    for (const std::shared_ptr<Pending>& pending : std::exchange(awaitingPipeline_, {})) {
        if (pending->done)
            continue;
        pending->done = true;
        asio::post(loop_, [pending] { pending->fiber->resume(); });
    }
    if (failure)
        std::rethrow_exception(failure);
}

// If three ready fibers each send a read, the first posts the flush and the other two find
// flushPosted_ set, so one flush carries all three. While flushWaits_ is set, the flush that
// follows the socket's readiness takes new reads along.
void PostgresLoopConnections::postFlush()
{
    // Sent once the fibers that are ready now have added theirs: one wake of the database for
    // all of them.
    if (flushPosted_ || flushWaits_)
        return;
    flushPosted_ = true;
    asio::post(loop_, [this, generation = pipelineGeneration_] {
        // A flush posted for a dropped pipeline must not clear the flag, which by now belongs to
        // its successor.
        if (generation != pipelineGeneration_)
            return;
        flushPosted_ = false;
        flushPipeline();
    });
}

void PostgresLoopConnections::flushPipeline()
{
    if (!pipeline_)
        return;
    bool sent = false;
    try {
        sent = pipeline_->flush();
    } catch (const StoreError&) {
        dropPipeline(true);
        return;
    }
    if (sent)
        return;
    // The socket takes no more for now: the rest goes once it does.
    whenPipelineReady(asio::posix::descriptor_base::wait_write, flushWaits_, &PostgresLoopConnections::flushPipeline);
}

// Keeps at most one read wait on the socket, and none while no answer is due.
void PostgresLoopConnections::watchPipeline()
{
    if (reading_ || asked_.empty() || !pipeline_)
        return;
    whenPipelineReady(asio::posix::descriptor_base::wait_read, reading_, &PostgresLoopConnections::readPipeline);
}

// `waiting` is the member flag for this direction, set while the wait is out. It is cleared before
// `then` runs, so that `then` can start the next wait.
void PostgresLoopConnections::whenPipelineReady(asio::posix::descriptor_base::wait_type what, bool& waiting,
                                                void (PostgresLoopConnections::*then)())
{
    waiting = true;
    watch(pipeline_->socket())
        .async_wait(what, [this, &waiting, then, generation = pipelineGeneration_](const boost::system::error_code& error) {
            // A pipeline dropped meanwhile took its watches with it.
            if (error == asio::error::operation_aborted || generation != pipelineGeneration_)
                return;
            waiting = false;
            (this->*then)();
        });
}

void PostgresLoopConnections::readPipeline()
{
    std::vector<PostgresPipeline::Answer> answers;
    try {
        answers = pipeline_->receive();
    } catch (const StoreError&) {
        dropPipeline(true);
        return;
    }
    // Every answer is matched and taken off asked_ before any fiber runs, since a resumed fiber
    // may send new reads or drop the pipeline.
    std::vector<std::shared_ptr<Asked>> answered;
    answered.reserve(answers.size());
    for (PostgresPipeline::Answer& answer : answers) {
        std::shared_ptr<Asked> asked = std::move(asked_.front());
        asked_.pop_front();
        asked->done = true;
        asked->answer = std::move(answer);
        answered.push_back(std::move(asked));
    }
    watchPipeline();
    for (const std::shared_ptr<Asked>& asked : answered)
        asked->fiber->resume();
}

// Moves to a new generation, so handlers of the old pipeline do nothing, and wakes every read
// still unanswered. With `lost` true those reads may be asked again; with false they fail as timed
// out.
void PostgresLoopConnections::dropPipeline(bool lost)
{
    ++pipelineGeneration_;
    flushPosted_ = false;
    flushWaits_ = false;
    reading_ = false;
    pipeline_.reset(); // the watch of its socket goes with it
    // The list is emptied first, so reads sent on the next pipeline start from an empty queue that
    // matches its answers.
    for (const std::shared_ptr<Asked>& asked : std::exchange(asked_, {})) {
        if (asked->done)
            continue;
        asked->done = true;
        asked->lost = lost;
        asio::post(loop_, [asked] { asked->fiber->resume(); });
    }
}

void PostgresLoopConnections::watchDeadline(std::shared_ptr<Pending> pending)
{
    deadlines_.push_back(std::move(pending));
    armSweep();
}

// One timer serves all deadlines and runs only while some are listed. A deadline 250 ms away is
// thus noticed at about the third tick, near 300 ms.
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
    // Expired fibers are gathered first and resumed after the pass: resuming one inside it could
    // add to deadlines_ while it is being walked.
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

// Called before the socket closes. Releasing ends waits still pending with the aborted error, and
// erasing the entry gives a later socket of the same number a fresh descriptor.
void PostgresLoopConnections::forget(int socket)
{
    const auto found = sockets_.find(socket);
    if (found == sockets_.end())
        return;
    found->second->release();
    sockets_.erase(found);
}

} // namespace orvane::server
