/*
 * Answers the LAN controllers' interop requests from memory. A request function sorts each call by
 * method and path into a LanCall, logs it, has serve() compute the answer at once, and then either
 * schedules that answer or parks it until release(). Advertise fills the candidate lists,
 * Negotiate shows them, Offer turns one into a route and a ticket, Verify spends the ticket, and
 * Fallback closes the route and writes the document back to the cloud state.
 */
#include "support/interconnect/FakeLanBroker.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

namespace orvane::test {

namespace {

const QString kSyncPath = QStringLiteral("/lan/v1/sync/");

QLatin1String key(const char* name)
{
    return QLatin1String(name);
}

// A status outside 200 to 299 also sets the error text, and repeats it as "detail" when the caller
// gave no data, so answer(404) still has a body.
CloudResponse answer(int status, const QJsonObject& data = {})
{
    CloudResponse response;
    response.status = status;
    response.data = data;
    if (status < 200 || status > 299) {
        response.error = QStringLiteral("refused by the test broker");
        if (response.data.isEmpty())
            response.data.insert(QStringLiteral("detail"), response.error);
    }
    return response;
}

QString randomTicket(int length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QString ticket;
    // The alphabet has 64 characters and bounded(64) yields 0 to 63, so the string's terminating
    // null is never picked.
    for (int i = 0; i < length; ++i)
        ticket += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(64)]);
    return ticket;
}

} // namespace

FakeLanBroker::FakeLanBroker()
    : connectionId_(newCanonicalUuid()), editorId_(newCanonicalUuid()), viewerId_(newCanonicalUuid())
{
    state_ = QJsonObject{{QStringLiteral("revision"), 4},
                         {QStringLiteral("epoch"), 2},
                         {QStringLiteral("workspace_id"), newCanonicalUuid()},
                         {QStringLiteral("document"), QJsonObject()},
                         {QStringLiteral("references"), QJsonArray()}};
}

void FakeLanBroker::setCloudDocument(const QJsonObject& document, const QJsonArray& references)
{
    state_.insert(QStringLiteral("document"), document);
    state_.insert(QStringLiteral("references"), references);
}

InteropRequestFunction FakeLanBroker::requestFunction(const QString& caller)
{
    // The returned function may outlive the broker; once the broker is gone, a call does nothing
    // and `done` is not run.
    QPointer<FakeLanBroker> self(this);
    return [self, caller](const QByteArray& method, const QString& path, const QJsonObject& body,
                          InteropCompletion done) {
        if (!self)
            return;
        // A request that matches none of the paths below keeps Unknown; it is still logged, and
        // serve() answers it with 404.
        LanBrokerRequest request{caller, LanCall::Unknown, method, path, body};
        const QString connection = connectionPath(self->connectionId_);
        const QString transport = connection + QStringLiteral("transport/");
        if (method == "POST" && path == QStringLiteral("endpoints/") + caller + QStringLiteral("/lan/"))
            request.call = LanCall::Advertise;
        else if (method == "GET" && path == transport)
            request.call = LanCall::Negotiate;
        else if (method == "POST" && path == transport + QStringLiteral("offer/"))
            request.call = LanCall::Offer;
        else if (method == "GET" && path == connection + QStringLiteral("state/"))
            request.call = LanCall::CloudState;
        else if (method == "POST" && path == transport + QStringLiteral("verify/"))
            request.call = LanCall::Verify;
        else if (method == "POST" && path == transport + QStringLiteral("renew/"))
            request.call = LanCall::Renew;
        else if (method == "POST" && path == transport + QStringLiteral("fallback/"))
            request.call = LanCall::Fallback;
        // Logged before it is served, so refused and held requests show up in log() too.
        self->log_.push_back(request);
        // Served now even when its kind is held: a held Offer has already replaced the route and a
        // held Verify has already spent its ticket. Only the answer waits.
        const CloudResponse response = self->serve(request);
        // The zero-delay shot keeps `done` from running inside the caller's own request call, and
        // with the broker as its context it is dropped if the broker is destroyed first.
        auto deliver = [self, done = std::move(done), response] {
            QTimer::singleShot(0, self, [done, response] { done(response); });
        };
        auto held = self->held_.find(request.call);
        if (held != self->held_.end())
            held->second.push_back(std::move(deliver));
        else
            deliver();
    };
}

void FakeLanBroker::release(LanCall call)
{
    auto held = held_.find(call);
    if (held == held_.end())
        return;
    // Moved out before the erase, which destroys the list. With the entry gone the kind is no
    // longer held, so later calls of it are answered directly until hold() is called again.
    std::vector<std::function<void()>> waiting = std::move(held->second);
    held_.erase(held);
    for (const auto& deliver : waiting)
        deliver();
}

void FakeLanBroker::swapTransportId()
{
    // A Renew that still names the old id now gets 410, and a Fallback 409.
    route_.insert(QStringLiteral("transport_id"), newCanonicalUuid());
}

QJsonObject FakeLanBroker::offer(const QString& listener)
{
    QString ticket;
    QJsonObject route = makeRoute(listener, ticket);
    route.insert(QStringLiteral("ticket"), ticket);
    return route;
}

// Replaces the current route with an active one built on the present cloud state. The ticket goes
// out through the parameter and is not stored in route_, so Negotiate and Renew answers do not
// contain it; whoever makes the offer adds it to its own copy.
QJsonObject FakeLanBroker::makeRoute(const QString& listener, QString& ticket)
{
    route_ = QJsonObject{{QStringLiteral("status"), QStringLiteral("active")},
                         {QStringLiteral("transport_id"), newCanonicalUuid()},
                         {QStringLiteral("epoch"), state_.value(key("epoch"))},
                         {QStringLiteral("workspace_id"), state_.value(key("workspace_id"))},
                         {QStringLiteral("base_revision"), state_.value(key("revision"))},
                         {QStringLiteral("expires_at"), QStringLiteral("2031-01-01T00:00:30Z")},
                         {QStringLiteral("listener_endpoint_id"), listener}};
    ticket = randomTicket(ticketLength_);
    tickets_.insert(ticket, listener);
    return routeAnswer();
}

QJsonObject FakeLanBroker::routeAnswer() const
{
    if (route_.isEmpty())
        return {};
    QJsonObject route = route_;
    // Added per answer and not stored, so setExpiresIn() also affects a route that already exists.
    route.insert(QStringLiteral("expires_in"), expiresIn_);
    return route;
}

QJsonArray FakeLanBroker::listedCandidates(const QString& endpoint) const
{
    QJsonArray listed;
    for (auto it = advertised_.constBegin(); it != advertised_.constEnd(); ++it) {
        // An endpoint is not shown its own listener.
        if (it.key() == endpoint)
            continue;
        for (const QJsonValue& value : it.value()) {
            QJsonObject candidate = value.toObject();
            const QString identity =
                it.key() + candidate.value(key("address")).toString() + QString::number(candidate.value(key("port")).toInt());
            // The id is a name-based UUID of endpoint, address and port, so listing the same
            // candidate again gives the same id. Offer depends on this: it builds the list anew
            // and looks up the id that the caller got from Negotiate.
            candidate.insert(QStringLiteral("id"),
                             QUuid::createUuidV5(QUuid(), identity).toString(QUuid::WithoutBraces));
            candidate.insert(QStringLiteral("endpoint_id"), it.key());
            candidate.insert(QStringLiteral("path"), kSyncPath);
            candidate.insert(QStringLiteral("protocol"), QStringLiteral("wss"));
            listed.append(candidate);
        }
    }
    for (const QJsonValue& extra : extraCandidates_)
        listed.append(extra);
    return listed;
}

std::vector<LanBrokerRequest> FakeLanBroker::requests(LanCall call) const
{
    std::vector<LanBrokerRequest> found;
    for (const LanBrokerRequest& request : log_)
        if (request.call == call)
            found.push_back(request);
    return found;
}

CloudResponse FakeLanBroker::serve(const LanBrokerRequest& request)
{
    if (request.call == LanCall::Unknown)
        return answer(404);
    // Checked before the switch, so a forced failure leaves candidates, route, tickets and cloud
    // state untouched. Setting the status back to 0 restores normal answers.
    const auto failure = failures_.find(request.call);
    if (failure != failures_.end() && failure->second != 0)
        return answer(failure->second);
    const QJsonObject& body = request.body;

    switch (request.call) {
    case LanCall::Advertise:
        // Replaces the endpoint's earlier list instead of adding to it; a body without
        // "candidates" leaves it with none.
        advertised_.insert(request.caller, body.value(key("candidates")).toArray());
        return answer(204);
    case LanCall::Negotiate:
        return answer(200, QJsonObject{{QStringLiteral("protocol"), QStringLiteral("lan-sync1")},
                                       {QStringLiteral("route"), routeAnswer()},
                                       {QStringLiteral("candidates"), listedCandidates(request.caller)}});
    case LanCall::CloudState:
        return answer(200, state_);
    case LanCall::Offer: {
        const QString candidateId = body.value(key("candidate_id")).toString();
        QString listener;
        for (const QJsonValue& value : listedCandidates(request.caller))
            if (value.toObject().value(key("id")).toString() == candidateId)
                listener = value.toObject().value(key("endpoint_id")).toString();
        // Empty when the id is not listed for this caller, or when an extra candidate was given
        // without an "endpoint_id".
        if (listener.isEmpty())
            return answer(404);
        // The offer must name the cloud state as it is now: with the revision at 4, an offer based
        // on 3 gets 409 and no route is made.
        if (body.value(key("base_revision")) != state_.value(key("revision"))
            || body.value(key("epoch")) != state_.value(key("epoch"))
            || body.value(key("workspace_id")) != state_.value(key("workspace_id")))
            return answer(409);
        QString ticket;
        QJsonObject route = makeRoute(listener, ticket);
        route.insert(QStringLiteral("ticket"), ticket);
        return answer(201, route);
    }
    case LanCall::Verify: {
        const QString ticket = body.value(key("ticket")).toString();
        const auto found = tickets_.constFind(ticket);
        // The ticket must have been issued for the calling endpoint as listener, and the body must
        // name that endpoint as well. A refusal does not use up the ticket; a second Verify after
        // a success gets 403.
        if (found == tickets_.constEnd() || found.value() != request.caller
            || body.value(key("endpoint_id")).toString() != request.caller)
            return answer(403);
        tickets_.remove(ticket); // single use
        QJsonObject route = routeAnswer();
        route.insert(QStringLiteral("references"), state_.value(key("references")));
        return answer(200, route);
    }
    case LanCall::Renew:
        if (route_.isEmpty() || body.value(key("transport_id")) != route_.value(key("transport_id")))
            return answer(410);
        return answer(200, routeAnswer());
    case LanCall::Fallback: {
        if (route_.isEmpty() || body.value(key("transport_id")) != route_.value(key("transport_id")))
            return answer(409);
        // The route is closed but kept, so Negotiate goes on reporting it, now with this status,
        // until the next offer replaces it.
        route_.insert(QStringLiteral("status"), QStringLiteral("closed"));
        // The revision goes up by one, for example from 4 to 5, while the epoch stays. An offer
        // still based on revision 4 is then refused with 409.
        state_.insert(QStringLiteral("revision"), state_.value(key("revision")).toInteger() + 1);
        state_.insert(QStringLiteral("document"), body.value(key("document")));
        state_.insert(QStringLiteral("references"), body.value(key("references")));
        return answer(200, QJsonObject{{QStringLiteral("mode"), QStringLiteral("cloud")},
                                       {QStringLiteral("state"), state_}});
    }
    // Already answered above; listed so that the switch names every LanCall.
    case LanCall::Unknown:
        break;
    }
    return answer(404);
}

} // namespace orvane::test
