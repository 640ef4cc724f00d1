/*
 * Decides which local addresses are offered to peers and which offered candidate is worth
 * dialling. production() binds the policy's replaceable functions to the real interfaces, clock
 * and identity generator, and the two candidate functions take their address rules from outside.
 * When advertising, interface entries are filtered, tested and freed of duplicates before they
 * become JSON. When choosing, the received JSON is treated as untyped input, and a candidate must
 * meet all conditions before it is returned.
 */
#include "interconnect/LanNetworkPolicy.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSettings>

#include <chrono>

namespace orvane {

namespace {

const QString kSyncPath = QStringLiteral("/lan/v1/sync/");

bool inSubnet(const QHostAddress& address, const char* network, int prefix)
{
    return address.isInSubnet(QHostAddress(QLatin1String(network)), prefix);
}

// A JSON number holding an integer from `low` to `high`.
bool isIntegerIn(const QJsonValue& value, double low, double high)
{
    // A value that is not a number becomes -1 here and is refused by isDouble(). The round trip
    // through qint64 drops the fraction, so 8443 passes and 8443.5 does not.
    const double number = value.toDouble(-1.0);
    return value.isDouble() && number == static_cast<double>(static_cast<qint64>(number)) && number >= low
           && number <= high;
}

} // namespace

LanNetworkPolicy LanNetworkPolicy::production()
{
    LanNetworkPolicy policy;
    policy.listenAddress = QHostAddress(QHostAddress::AnyIPv4);
    policy.listenPort = configuredLanListenPort();
    // The interfaces are listed anew on each call, so addresses that come or go while the program
    // runs are noticed.
    policy.candidateAddresses = [] { return lanInterfaceAddresses(systemLanInterfaces()); };
    policy.acceptsAddress = &isPrivateLanAddress;
    policy.identitySource = [] { return LanTlsIdentity::generate(); };
    // A steady clock in milliseconds does not jump when the system time is set. Its values are
    // good for measuring intervals, not for telling the date.
    policy.clock = [] {
        return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    };
    return policy;
}

quint16 configuredLanListenPort()
{
    bool ok = false;
    const int port = QSettings().value(QStringLiteral("lan/listenPort"), 0).toInt(&ok);
    // A missing setting, text that is not a number and ports outside 1024 to 65535 all give 0.
    return ok && port >= 1024 && port <= 65535 ? static_cast<quint16>(port) : quint16{0};
}

bool isPrivateLanAddress(const QHostAddress& address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol
           && (inSubnet(address, "10.0.0.0", 8) || inSubnet(address, "172.16.0.0", 12)
               || inSubnet(address, "192.168.0.0", 16));
}

QList<LanInterfaceEntry> systemLanInterfaces()
{
    QList<LanInterfaceEntry> entries;
    for (const QNetworkInterface& networkInterface : QNetworkInterface::allInterfaces()) {
        LanInterfaceEntry entry;
        entry.up = networkInterface.flags().testFlag(QNetworkInterface::IsUp);
        entry.loopback = networkInterface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry& address : networkInterface.addressEntries())
            entry.addresses.append(address.ip());
        entries.append(entry);
    }
    return entries;
}

QList<QHostAddress> lanInterfaceAddresses(const QList<LanInterfaceEntry>& interfaces)
{
    QList<QHostAddress> addresses;
    // An interface that is down cannot be reached, and a loopback address would lead a peer back
    // to itself.
    for (const LanInterfaceEntry& entry : interfaces)
        if (entry.up && !entry.loopback)
            addresses.append(entry.addresses);
    return addresses;
}

QJsonArray lanCandidatesToAdvertise(const LanNetworkPolicy& policy, quint16 port, const QString& certificateSha256)
{
    QJsonArray candidates;
    QSet<QString> listed;
    for (const QHostAddress& address : policy.candidateAddresses()) {
        // IPv4 is tested here as well, because acceptsAddress can be replaced by a rule that lets
        // other protocols through.
        if (address.protocol() != QAbstractSocket::IPv4Protocol || !policy.acceptsAddress(address))
            continue;
        const QString text = address.toString();
        // The limit counts listed candidates, not addresses examined, so refused and repeated ones
        // take no place. The size grows by one at a time, so testing for equality is enough.
        if (listed.contains(text) || candidates.size() == kLanMaxAdvertisedCandidates)
            continue;
        listed.insert(text);
        candidates.append(QJsonObject{{QStringLiteral("address"), text},
                                      {QStringLiteral("port"), port},
                                      {QStringLiteral("certificate_sha256"), certificateSha256}});
    }
    return candidates;
}

QJsonObject chooseLanCandidate(const QJsonArray& candidates, const QString& ownEndpointId, const QSet<QString>& tried,
                               const std::function<bool(const QHostAddress&)>& acceptsAddress)
{
    // Anchored, so exactly 64 lower-case hexadecimal digits match and a longer text containing
    // such a run does not. It is static to be compiled once.
    static const QRegularExpression pin(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    for (const QJsonValue& value : candidates) {
        const QJsonObject candidate = value.toObject();
        // The caller moves on to the next candidate by adding the id of the last one to `tried`;
        // without that the same one would be returned again.
        if (tried.contains(candidate.value(QLatin1String("id")).toString()))
            continue;
        // The text must be the address's own dotted form: it becomes the host of the URL dialled.
        const QString addressText = candidate.value(QLatin1String("address")).toString();
        const QHostAddress address(addressText);
        if (candidate.value(QLatin1String("endpoint_id")).toString() == ownEndpointId
            || candidate.value(QLatin1String("path")).toString() != kSyncPath
            || candidate.value(QLatin1String("protocol")).toString() != QLatin1String("wss")
            || address.protocol() != QAbstractSocket::IPv4Protocol || address.toString() != addressText
            || !acceptsAddress(address) || !isIntegerIn(candidate.value(QLatin1String("port")), 1024, 65535)
            || !pin.match(candidate.value(QLatin1String("certificate_sha256")).toString()).hasMatch())
            continue;
        // The first candidate that passes wins, so the order of the list is the order of
        // preference.
        return candidate;
    }
    // An empty object tells the caller that no usable candidate is left.
    return {};
}

} // namespace orvane
