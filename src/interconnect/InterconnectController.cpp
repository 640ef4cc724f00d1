#include "interconnect/InterconnectController.h"

#include "cloud/CloudClient.h"

namespace orvane {

namespace {

constexpr int kPublishDebounceMs = 250;

} // namespace

InterconnectController::InterconnectController(std::shared_ptr<CloudClient> client, QObject* parent)
    : InterconnectController(std::move(client), LanNetworkPolicy::production(), parent)
{
}

InterconnectController::InterconnectController(std::shared_ptr<CloudClient> client, LanNetworkPolicy lanPolicy,
                                               QObject* parent)
    : QObject(parent),
      requests_(this, std::move(client), kMaxRequestsInFlight, [this] { return generation_; }),
      lanSync_(requestFunction(), std::move(lanPolicy), this)
{
    connect(&lanSync_, &LanSyncController::changed, this, &InterconnectController::changed);
    connect(&lanSync_, &LanSyncController::statusChanged, this, &InterconnectController::setStatus);
    publishTimer_.setInterval(kPublishDebounceMs);
    publishTimer_.setSingleShot(true);
}

InterconnectController::~InterconnectController() = default;

void InterconnectController::request(const QByteArray& method, const QString& path, const QJsonObject& body,
                                     InteropCompletion done)
{
    requests_.request(method, path, body, std::move(done));
}

InteropRequestFunction InterconnectController::requestFunction()
{
    return [this](const QByteArray& method, const QString& path, const QJsonObject& body, InteropCompletion done) {
        request(method, path, body, std::move(done));
    };
}

void InterconnectController::reportRequestError(const CloudResponse& response)
{
    const QString code = response.data.value(QLatin1String("code")).toString();
    if (response.status == 401 || (response.status == 403 && code == QLatin1String("interop_forbidden"))) {
        reset();
        setStatus(QStringLiteral("登录或互连权限已失效。"));
        return;
    }
    if (response.status == 403 && code == QLatin1String("not_editor")) {
        editorActive_ = false;
        publishTimer_.stop();
        stateCurrent_ = false;
        fetchState();
    }
    if (response.status == 403 && code == QLatin1String("control_not_consented")) {
        devices_ = QJsonArray();
        Q_EMIT changed();
    }
    QString text = response.error;
    if (text.isEmpty())
        text = response.data.value(QLatin1String("detail")).toString();
    if (text.isEmpty())
        text = QStringLiteral("互连请求失败。");
    setStatus(text);
}

QJsonObject InterconnectController::makeCommandFields() const
{
    return QJsonObject{{QStringLiteral("endpoint_id"), endpointId_}, {QStringLiteral("command_id"), newCanonicalUuid()}};
}

void InterconnectController::reset()
{
    lanSync_.reset();
    ++generation_;
    endpointId_.clear();
    statusText_.clear();
    devices_ = QJsonArray();
    editorActive_ = false;
    stateCurrent_ = false;
    publishTimer_.stop();
    Q_EMIT changed();
}

void InterconnectController::setStatus(const QString& text)
{
    statusText_ = text;
    Q_EMIT statusChanged(text);
}

void InterconnectController::fetchState() {}

} // namespace orvane
