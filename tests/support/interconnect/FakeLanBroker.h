#pragma once

#include "interconnect/InteropRequest.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <vector>

namespace orvane::test {

// The interop calls of the LAN channel.
enum class LanCall { Advertise, Negotiate, Offer, CloudState, Verify, Renew, Fallback, Unknown };

struct LanBrokerRequest {
    QString caller; // the endpoint whose request function was used
    LanCall call = LanCall::Unknown;
    QByteArray method;
    QString path;
    QJsonObject body;
};

// The interop service as far as the LAN channel sees it, in process: one connection between an
// editor and a viewer endpoint, its cloud state, the candidates each endpoint advertised, one
// route at a time with a new canonical "transport_id" per offer, and single-use tickets. Answers
// complete from a zero-delay shot, like the request machine's. GUI thread only.
class FakeLanBroker : public QObject {
public:
    FakeLanBroker();

    const QString& connectionId() const { return connectionId_; }
    const QString& editorId() const { return editorId_; }
    const QString& viewerId() const { return viewerId_; }

    // The request function of the controller of endpoint `caller`.
    InteropRequestFunction requestFunction(const QString& caller);

    // {"revision", "epoch", "workspace_id", "document", "references"}
    const QJsonObject& cloudState() const { return state_; }
    void setCloudDocument(const QJsonObject& document, const QJsonArray& references = {});

    // Knobs. A status other than 0 answers every call of that kind with it.
    void failWith(LanCall call, int status) { failures_[call] = status; }
    // "expires_in" of every route answer from now on (30 at start).
    void setExpiresIn(int seconds) { expiresIn_ = seconds; }
    // The current route's status: "resync_required", or anything that ends it, as "closed".
    void setRouteStatus(const QString& status) { route_.insert(QStringLiteral("status"), status); }
    // The current route goes on under a new "transport_id".
    void swapTransportId();
    // Answers of a held kind wait until it is released.
    void hold(LanCall call) { held_[call]; }
    void release(LanCall call);
    // A candidate listed to every caller besides the advertised ones, as it is given.
    void listCandidate(const QJsonObject& candidate) { extraCandidates_.append(candidate); }
    // Tickets are at most 200 characters; this sets the length of those issued from now on.
    void setTicketLength(int characters) { ticketLength_ = characters; }

    // The route of an offer made outside any controller towards `listener`, ticket included, as
    // an editor would get it; for diallers that are not controllers.
    QJsonObject offer(const QString& listener);
    // The current route, without ticket or lifetime; empty before the first offer.
    const QJsonObject& route() const { return route_; }
    // Candidates as the service lists them: with "id", "endpoint_id", "path", "protocol".
    QJsonArray listedCandidates(const QString& endpoint) const;

    const std::vector<LanBrokerRequest>& log() const { return log_; }
    std::vector<LanBrokerRequest> requests(LanCall call) const;

private:
    CloudResponse serve(const LanBrokerRequest& request);
    QJsonObject routeAnswer() const;
    QJsonObject makeRoute(const QString& listener, QString& ticket);

    QString connectionId_;
    QString editorId_;
    QString viewerId_;
    QJsonObject state_;
    QHash<QString, QJsonArray> advertised_; // per endpoint, as posted
    QJsonArray extraCandidates_;
    QJsonObject route_;
    QHash<QString, QString> tickets_; // unused ticket -> listener endpoint
    std::map<LanCall, int> failures_;
    std::map<LanCall, std::vector<std::function<void()>>> held_;
    std::vector<LanBrokerRequest> log_;
    int expiresIn_ = 30;
    int ticketLength_ = 43;
};

} // namespace orvane::test
