/*
 * Gives tests WebSocket clients: one that reads all the time, and one that freezes after the
 * handshake. A TestChannel's thread runs an io_context whose read handler stores each parsed
 * frame, wakes the waiters and starts the next read. The test's thread sees frames and the close
 * through that shared state, under its mutex, and sends by posting to the loop. Frames are not
 * removed, so a caller that wants only new ones passes an index taken earlier from frameCount().
 */
#include "support/TestChannel.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <stdexcept>

namespace orvane::server::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::pair<std::string, std::string> hostAndPort(const std::string& base)
{
    const std::string rest = base.substr(std::string("http://").size());
    const std::size_t colon = rest.rfind(':');
    return {rest.substr(0, colon), rest.substr(colon + 1)};
}

tcp::socket connectTo(asio::io_context& ioc, const std::string& base)
{
    const auto [host, port] = hostAndPort(base);
    tcp::socket socket(ioc);
    // The host must be a numeric address: make_address looks up no names and throws on one.
    socket.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))));
    return socket;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is read, so it runs at least once even with a limit
    // of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct TestChannel::State {
    asio::io_context ioc;
    std::optional<websocket::stream<tcp::socket>> socket;
    beast::flat_buffer buffer;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<json::value> frames;
    bool closed = false;
    int closeCode = 0;

    // Each completed read starts the next, so one read is pending at a time. After an error none
    // is started, which lets ioc.run() return.
    void read()
    {
        socket->async_read(buffer, [this](boost::system::error_code error, std::size_t) {
            std::lock_guard lock(mutex);
            if (error) {
                closed = true;
                closeCode = socket->reason().code;
                changed.notify_all();
                return;
            }
            boost::system::error_code parseError;
            json::value frame = json::parse(beast::buffers_to_string(buffer.data()), parseError);
            buffer.consume(buffer.size());
            // A frame that is no object still takes a place, so indexes from frameCount() stay in
            // step with what came.
            frames.push_back(!parseError && frame.is_object() ? frame : json::value());
            changed.notify_all();
            read();
        });
    }
};

TestChannel::TestChannel(const std::string& baseAddress, const std::string& target) : state_(std::make_shared<State>())
{
    const auto [host, port] = hostAndPort(baseAddress);
    state_->socket.emplace(connectTo(state_->ioc, baseAddress));
    state_->socket->read_message_max(1 << 20);
    state_->socket->handshake(host + ":" + port, target);
    // The first read is queued before the thread starts: run() returns at once when the loop has
    // no work.
    state_->read();
    thread_ = std::thread([state = state_] { state->ioc.run(); });
}

TestChannel::~TestChannel()
{
    // A pending read keeps run() going. Closing the socket on the loop's own thread makes that
    // read fail, so the thread ends and can be joined.
    const auto close = [state = state_] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*state->socket).close(ignored);
    };
    asio::post(state_->ioc, close);
    thread_.join();
    // The loop may have ended before the close ran (the server closed first): finish it here, so
    // that the last read completes and lets go of the stream.
    state_->ioc.restart();
    asio::post(state_->ioc, close);
    state_->ioc.run();
}

void TestChannel::send(const std::string& text)
{
    std::promise<void> sent;
    // Once reading has begun the stream is used on the loop's thread, so the write is handed over
    // to it. Waiting below keeps `sent`, captured by reference, alive until the handler has set
    // it. A write error is dropped here.
    asio::post(state_->ioc, [state = state_, text, &sent] {
        boost::system::error_code ignored;
        state->socket->text(true);
        state->socket->write(asio::buffer(text), ignored);
        sent.set_value();
    });
    sent.get_future().wait();
}

std::vector<json::value> TestChannel::frames() const
{
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::size_t TestChannel::frameCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->frames.size();
}

// `match` runs with the mutex held, so it must not call frames(), isClosed() or another method
// that locks it.
std::optional<json::object> TestChannel::waitFor(const std::function<bool(const json::object&)>& match,
                                                 std::chrono::milliseconds limit, std::size_t from)
{
    std::unique_lock lock(state_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (std::size_t i = from; i < state_->frames.size(); ++i) {
            if (state_->frames[i].is_object() && match(state_->frames[i].as_object()))
                return state_->frames[i].as_object();
        }
        // The wait gives up the lock, so a frame may have been added just as the time ran out; the
        // second search finds it. On a closed channel nothing more can come, and the limit is not
        // waited for.
        if (state_->closed || state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (std::size_t i = from; i < state_->frames.size(); ++i) {
                if (state_->frames[i].is_object() && match(state_->frames[i].as_object()))
                    return state_->frames[i].as_object();
            }
            return std::nullopt;
        }
    }
}

std::optional<json::object> TestChannel::waitForEvent(const std::string& type, const std::string& connectionId,
                                                      std::size_t from, std::chrono::milliseconds limit)
{
    return waitFor(
        [&](const json::object& frame) {
            const json::value* kind = frame.if_contains("type");
            const json::value* connection = frame.if_contains("connection_id");
            // Only a frame with "seq" counts as an event. An empty connectionId accepts events of
            // any connection, or of none.
            return kind && kind->is_string() && kind->as_string() == type && frame.contains("seq")
                && (connectionId.empty() || (connection && connection->is_string() && connection->as_string() == connectionId));
        },
        limit, from);
}

std::vector<json::object> TestChannel::events(const std::string& type) const
{
    std::vector<json::object> found;
    for (const json::value& frame : frames()) {
        if (frame.is_object() && frame.as_object().contains("seq") && frame.as_object().at("type").is_string()
            && frame.as_object().at("type").as_string() == type)
            found.push_back(frame.as_object());
    }
    return found;
}

std::optional<int> TestChannel::waitClosed(std::chrono::milliseconds limit)
{
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return state_->closed; }))
        return std::nullopt;
    return state_->closeCode;
}

bool TestChannel::isClosed() const
{
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::string channelTarget(const std::string& ticket, const std::string& afterSeq)
{
    return "/ws/v1/interop/?ticket=" + ticket + "&after_seq=" + afterSeq;
}

tcp::socket silentChannel(asio::io_context& ioc, const std::string& baseAddress, const std::string& target)
{
    const auto [host, port] = hostAndPort(baseAddress);
    tcp::socket socket = connectTo(ioc, baseAddress);
    // Written by hand to leave a plain socket: with no WebSocket stream behind it, nothing answers
    // the server's pings.
    const std::string upgrade = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + port
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket, asio::buffer(upgrade));
    // The answer's header, byte by byte, so that nothing after it is taken from the socket.
    std::string header;
    char byte = 0;
    while (header.size() < 8192 && !header.ends_with("\r\n\r\n")) {
        asio::read(socket, asio::buffer(&byte, 1));
        header.push_back(byte);
    }
    if (header.rfind("HTTP/1.1 101", 0) != 0)
        throw std::runtime_error("no upgrade: " + header);
    return socket;
}

bool connectionEnded(tcp::socket& socket, std::chrono::milliseconds limit)
{
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char bytes[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code error;
        socket.read_some(asio::buffer(bytes), error);
        // Bytes still queued are read and dropped without a pause. would_block means that nothing
        // has come yet; another error, such as end of file, means the connection is over.
        if (error && error != asio::error::would_block)
            return true;
        if (error == asio::error::would_block)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace orvane::server::test
