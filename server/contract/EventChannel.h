#pragma once

#include "contract/Api.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::server {

class Services;

// One open event channel as the routes see it; the front end carries its frames. All calls come
// from the channel's own strand, one at a time.
class EventChannel {
public:
    virtual ~EventChannel() = default;
    // Frames to send first (the greeting and the events the client missed).
    virtual std::vector<std::string> opened() = 0;
    // A text frame of the client; frames to answer with.
    virtual std::vector<std::string> received(const std::string& frame) = 0;
    // Frames that became due since the last call (new events of its log).
    virtual std::vector<std::string> due() = 0;
    // The client answered a ping or sent a control frame of its own. Comes from the I/O thread,
    // not in turn with the other calls: it only notes that the client is alive.
    virtual void heard() {}
    // The channel closed, for whatever reason.
    virtual void closed() = 0;
    // Non-zero once the channel must end: the front sends the frames returned so far, then
    // closes with this code.
    virtual int closing() const { return 0; }
};

// The outcome of an upgrade request: a channel, or the close code and reason to refuse with.
struct ChannelOpening {
    std::unique_ptr<EventChannel> channel;
    int refuseCode = 4404;
    std::string refuseReason;
    Caller caller; // whose channel it is, once opened
};

// The channel a WebSocket path serves: `wake` is what the channel calls when frames become due.
using ChannelOpener = std::function<ChannelOpening(Services&, const Request&, std::function<void()> wake)>;

} // namespace orvane::server
