/*
 * Refuses each opening with code 4401 and the reason "ticket"; the channel pointer stays null.
 */
#include "contract/EventChannel.h"

namespace orvane::server {

ChannelOpening openInteropChannel(Services&, const Request&, std::function<void()>)
{
    ChannelOpening opening;
    opening.refuseCode = 4401;
    opening.refuseReason = "ticket";
    return opening;
}

} // namespace orvane::server
