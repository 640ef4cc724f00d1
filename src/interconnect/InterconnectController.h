#pragma once

#include "cloud/CloudResponse.h"
#include "interconnect/InteropRequest.h"
#include "interconnect/LanNetworkPolicy.h"
#include "interconnect/LanSyncController.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace orvane {

class CloudClient;

// This running instance towards the cloud interop service. Every REST call of the interconnect
// goes through its request machine; replies of an earlier account, session or generation never
// reach their caller. GUI thread only.
class InterconnectController : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxRequestsInFlight = 24;

    InterconnectController(std::shared_ptr<CloudClient> client, QObject* parent = nullptr);
    // Another network policy for the LAN channel; the program uses the one above.
    InterconnectController(std::shared_ptr<CloudClient> client, LanNetworkPolicy lanPolicy, QObject* parent = nullptr);
    ~InterconnectController() override;

    // `path` is below "/api/v1/interop/". `done` runs at most once on the GUI thread, before this
    // returns when the request is refused (429 with 24 in flight).
    void request(const QByteArray& method, const QString& path, const QJsonObject& body, InteropCompletion done);
    // The same entry for the LAN channel, which shares the limit and the drop rules.
    InteropRequestFunction requestFunction();

    // The failure rules every caller applies to a failed reply, then its status text.
    void reportRequestError(const CloudResponse& response);
    // {"endpoint_id": own endpoint, "command_id": a new canonical UUID}
    QJsonObject makeCommandFields() const;

    // Forgets everything of the session; requests already running are dropped when they finish.
    void reset();
    void setStatus(const QString& text);
    // Fetches the shared project state of the selected connection. Connections and their states
    // are not kept yet, so there is nothing to fetch.
    virtual void fetchState();

    LanSyncController& lanSync() { return lanSync_; }
    const LanSyncController& lanSync() const { return lanSync_; }
    const std::shared_ptr<CloudClient>& client() const { return requests_.client(); }
    int requestsInFlight() const { return requests_.requestsInFlight(); }
    quint64 generation() const { return generation_; }
    QString endpointId() const { return endpointId_; }
    QString statusText() const { return statusText_; }
    QJsonArray devices() const { return devices_; }
    bool isEditorActive() const { return editorActive_; }
    bool isStateCurrent() const { return stateCurrent_; }

Q_SIGNALS:
    void changed();
    void statusChanged(const QString& text);

private:
    friend class InterconnectControllerTestAccess;

    quint64 generation_ = 0;
    InteropRequestMachine requests_;
    LanSyncController lanSync_;
    QTimer publishTimer_; // the 250 ms publication debounce
    QString endpointId_;
    QString statusText_;
    QJsonArray devices_;
    bool editorActive_ = false;
    bool stateCurrent_ = false;
};

} // namespace orvane
