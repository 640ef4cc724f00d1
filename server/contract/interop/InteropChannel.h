#pragma once

#include "contract/EventChannel.h"

#include <functional>

namespace orvane::server {

// The interop event channel "/ws/v1/interop/".
ChannelOpening openInteropChannel(Services& services, const Request& request, std::function<void()> wake);

} // namespace orvane::server
