#pragma once

#include "interconnect/LanSyncController.h"
#include "support/interconnect/FakeLanBroker.h"
#include "support/interconnect/LanTestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>

namespace orvane::test {

// An editor and a viewer on 127.0.0.1 with identities 0 and 1, joined through the broker.
class LanChannelPair {
public:
    // `viewerIdentity` replaces the viewer's pre-made identity; `viewerIntervals` the viewer's
    // periods (else both keep `intervals`).
    explicit LanChannelPair(LanIntervals intervals = {}, std::function<qint64()> clock = {},
                            std::function<LanTlsIdentity()> viewerIdentity = {},
                            std::optional<LanIntervals> viewerIntervals = std::nullopt);

    // Configures both endpoints and waits until the viewer has advertised its listener.
    bool listen();
    // Selects the connection on both sides and hands both the cloud state, which starts the
    // editor's offer and dial; true once both carry frames.
    bool open();
    // Both steps.
    bool listenAndOpen() { return listen() && open(); }

    FakeLanBroker broker;
    LanSyncController editor;
    LanSyncController viewer;
};

} // namespace orvane::test
