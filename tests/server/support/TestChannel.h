#pragma once

#include "support/TestHttp.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::server::test {

// "http://HOST:PORT" as host and port.
std::pair<std::string, std::string> hostAndPort(const std::string& baseAddress);
// A TCP connection to the server at a base address.
boost::asio::ip::tcp::socket connectTo(boost::asio::io_context& ioc, const std::string& baseAddress);

// How long a test waits for something that must happen before calling it a hang: generous, since
// a busy machine may be many times slower, and a wait that succeeds returns at once.
inline constexpr std::chrono::seconds kHangGuard{60};

// Polls `condition` until it holds; false when the time ran out first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangGuard);

// An event channel as the program holds one: a WebSocket to the server whose frames are read
// all the time on a thread of its own, so it answers the server's pings.
class TestChannel {
public:
    // Opens `target` ("/ws/v1/interop/?ticket=...&after_seq=...") on the server at `baseAddress`.
    TestChannel(const std::string& baseAddress, const std::string& target);
    ~TestChannel();
    TestChannel(const TestChannel&) = delete;
    TestChannel& operator=(const TestChannel&) = delete;

    void send(const std::string& text);
    // Every text frame so far, parsed (a frame that is not a JSON object as a null value).
    std::vector<json::value> frames() const;
    // The first frame from `from` on that matches; waits for it.
    std::optional<json::object> waitFor(const std::function<bool(const json::object&)>& match,
                                        std::chrono::milliseconds limit = kHangGuard, std::size_t from = 0);
    // The first event of a type (and connection, when given).
    std::optional<json::object> waitForEvent(const std::string& type, const std::string& connectionId = {},
                                             std::size_t from = 0, std::chrono::milliseconds limit = kHangGuard);
    // Events of a type received so far.
    std::vector<json::object> events(const std::string& type) const;
    std::size_t frameCount() const;
    // Waits until the server closed the channel; its close code (0 for a connection that just
    // ended), or nothing when it stays open.
    std::optional<int> waitClosed(std::chrono::milliseconds limit = kHangGuard);
    bool isClosed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The "?ticket=...&after_seq=..." target of the event channel.
std::string channelTarget(const std::string& ticket, const std::string& afterSeq = "0");

// A client that completed the WebSocket handshake and then reads nothing and answers nothing, as
// a frozen program or one whose cable was pulled.
boost::asio::ip::tcp::socket silentChannel(boost::asio::io_context& ioc, const std::string& baseAddress,
                                           const std::string& target);

// Whether the server ended a silent client's connection (its bytes read to the end).
bool connectionEnded(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit = kHangGuard);

} // namespace orvane::server::test
