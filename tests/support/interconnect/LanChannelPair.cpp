/*
 * Sets up two LAN controllers against one in-process broker and brings them to a direct connection
 * in two steps. listen() has to succeed before open(), because the editor needs the viewer's
 * advertised candidate to make its offer.
 */
#include "support/interconnect/LanChannelPair.h"

#include "support/WaitFor.h"

namespace orvane::test {

namespace {

// An empty function keeps the identity source that the policy already has.
LanNetworkPolicy withIdentity(LanNetworkPolicy policy, std::function<LanTlsIdentity()> identity)
{
    if (identity)
        policy.identitySource = std::move(identity);
    return policy;
}

} // namespace

// Both controllers take request functions and ids from the broker, which is declared first and
// therefore built before them and destroyed after them.
LanChannelPair::LanChannelPair(LanIntervals intervals, std::function<qint64()> clock,
                               std::function<LanTlsIdentity()> viewerIdentity, std::optional<LanIntervals> viewerIntervals)
    : editor(broker.requestFunction(broker.editorId()), loopbackLanPolicy(premadeLanIdentity(0), intervals, clock)),
      viewer(broker.requestFunction(broker.viewerId()),
             withIdentity(loopbackLanPolicy(premadeLanIdentity(1), viewerIntervals.value_or(intervals), clock),
                          std::move(viewerIdentity)))
{
    broker.setCloudDocument(lanProjectTree(3));
}

bool LanChannelPair::listen()
{
    editor.configure(broker.editorId(), true);
    viewer.configure(broker.viewerId(), true);
    // The list for the editor leaves out its own candidates, so its first entry here comes from
    // the viewer.
    return waitFor([&] { return !broker.listedCandidates(broker.editorId()).isEmpty(); });
}

bool LanChannelPair::open()
{
    editor.setConnection(broker.connectionId(), true);
    viewer.setConnection(broker.connectionId(), false);
    editor.setBaseline(broker.cloudState());
    viewer.setBaseline(broker.cloudState());
    return waitFor([&] { return editor.isDirectActive() && viewer.isDirectActive(); });
}

} // namespace orvane::test
