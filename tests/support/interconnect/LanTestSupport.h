#pragma once

// What the LAN channel's tests and benchmark share: the loopback network policy, identities made
// once per process, a clock the test moves, and project documents of a chosen size.

#include "interconnect/LanNetworkPolicy.h"
#include "interconnect/LanProjectDocument.h"
#include "interconnect/LanTlsIdentity.h"
#include "model/ProjectDocument.h"

#include <QJsonObject>

#include <cstddef>
#include <functional>
#include <memory>

namespace orvane::test {

// A TLS identity made with the real key generation the first time an index is asked for, then
// reused: each index is a different certificate.
const LanTlsIdentity& premadeLanIdentity(int index);

// Milliseconds that move only when the test says so.
class ManualClock {
public:
    std::function<qint64()> function() const
    {
        return [now = now_] { return *now; };
    }
    void advance(qint64 ms) { *now_ += ms; }

private:
    std::shared_ptr<qint64> now_ = std::make_shared<qint64>(1'000'000);
};

// Listens on, advertises and dials 127.0.0.1 (as well as the private ranges), with the given
// identity; the production intervals unless others are given; the steady clock unless another
// is given. Only tests and benchmarks use it: the program has no way to select it.
LanNetworkPolicy loopbackLanPolicy(const LanTlsIdentity& identity, LanIntervals intervals = {},
                                   std::function<qint64()> clock = {});

// Lines of 1,000 lamps (about 154 bytes of text each) and one effect; `variant` moves the first
// lamp, so designs of one size and different variants differ in one value.
ProjectDocument lanDesign(std::size_t lamps, int variant = 0);
// {"project": the native form} of that design.
LanProjectDocument lanProject(std::size_t lamps, int variant = 0);
QJsonObject lanProjectTree(std::size_t lamps, int variant = 0);

} // namespace orvane::test
