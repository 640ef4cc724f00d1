#pragma once

#include "store/PostgresDatabase.h"
#include "store/Store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::server {

class LoopFiber;

// The PostgreSQL connections of one event loop: up to `most`, opened as fibers of the loop need
// them, in nonblocking mode, their sockets watched by the loop. A fiber that finds none free
// steps aside until one is given back, for as long as a statement may take. With room for two
// or more, one of them is the loop's pipeline, which carries the short reads of all its fibers.
class PostgresLoopConnections final : public LoopConnections, private PostgresWaiter {
public:
    PostgresLoopConnections(boost::asio::io_context& loop, std::string address, std::chrono::milliseconds deadline,
                            std::size_t most);
    ~PostgresLoopConnections() override;

    std::unique_ptr<SqlConnection> take() override;
    void giveBack(std::unique_ptr<SqlConnection> connection) override;
    std::vector<SqlRow> quickRead(std::string_view sql, const SqlParams& params) override;

private:
    // A fiber stepped aside until something or its deadline comes, whichever is first.
    struct Pending {
        LoopFiber* fiber = nullptr;
        std::chrono::steady_clock::time_point deadline;
        bool done = false;
    };
    struct Waiting : Pending {
        bool mayOpen = false; // a slot of a closed connection passed on
        std::unique_ptr<SqlConnection> handed;
    };
    // A short read in the pipeline.
    struct Asked : Pending {
        std::optional<PostgresPipeline::Answer> answer;
        bool lost = false; // the connection went before the answer came
    };

    bool wait(int socket, bool forWrite, std::chrono::steady_clock::time_point deadline, bool looked) override;
    void forget(int socket) override;
    std::unique_ptr<SqlConnection> openOne();
    std::shared_ptr<Waiting> nextWaiting();
    void watchDeadline(std::shared_ptr<Pending> pending);
    void armSweep();
    void sweepDeadlines();
    void openPipeline(std::chrono::steady_clock::time_point deadline);
    void postFlush();
    void flushPipeline();
    void watchPipeline();
    void readPipeline();
    // `then` once the pipeline's socket is ready for `what`, unless the pipeline went meanwhile;
    // `waiting` holds until then.
    void whenPipelineReady(boost::asio::posix::descriptor_base::wait_type what, bool& waiting,
                           void (PostgresLoopConnections::*then)());
    // The pipeline goes; the reads still in it are told `lost` (they may be asked again) or not.
    void dropPipeline(bool lost);
    boost::asio::posix::stream_descriptor& watch(int socket);

    boost::asio::io_context& loop_;
    std::string address_;
    std::chrono::milliseconds deadline_;
    std::size_t most_;
    std::size_t open_ = 0;
    std::vector<std::unique_ptr<SqlConnection>> idle_;
    std::deque<std::shared_ptr<Waiting>> waiting_;
    std::map<int, std::unique_ptr<boost::asio::posix::stream_descriptor>> sockets_;
    // One timer looks over every deadline of the loop now and then, instead of a timer of each
    // wait: arming and cancelling one per statement cost system calls of their own.
    std::vector<std::shared_ptr<Pending>> deadlines_;
    boost::asio::steady_timer sweep_;
    bool sweeping_ = false;

    bool pipelined_ = false;
    std::unique_ptr<PostgresPipeline> pipeline_;
    std::uint64_t pipelineGeneration_ = 0; // which pipeline the socket's handlers were for
    bool pipelineOpening_ = false;
    std::vector<std::shared_ptr<Pending>> awaitingPipeline_;
    std::deque<std::shared_ptr<Asked>> asked_; // in the order sent
    bool flushPosted_ = false;
    bool flushWaits_ = false;
    bool reading_ = false;
};

} // namespace orvane::server
