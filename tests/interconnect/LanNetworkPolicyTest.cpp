// The production network policy without any socket: which addresses are advertised, which listed
// candidates are dialled, its periods, and that nothing listens before an endpoint is configured.

#include "interconnect/LanNetworkPolicy.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "interconnect/InterconnectController.h"
#include "support/PrivateSettings.h"
#include "support/WaitFor.h"
#include "support/interconnect/FakeLanBroker.h"
#include "support/interconnect/LanSyncControllerTestAccess.h"
#include "support/interconnect/LanTestSupport.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTcpServer>

#include <utility>

namespace orvane {
namespace {

using Access = LanSyncControllerTestAccess;

// A text that does not parse gives a null QHostAddress rather than an error, so the literals in
// the tables below must be well formed addresses.
QHostAddress ip(const char* text)
{
    return QHostAddress(QLatin1String(text));
}

// Runs the production filter and the advertisement builder over a made-up interface list. Only the
// source of addresses is replaced; the lambda holds its own copy of the list, so the policy does
// not depend on the argument's lifetime. The result keeps the order in which the candidates are
// built.
QStringList advertisedAddresses(const QList<LanInterfaceEntry>& interfaces)
{
    LanNetworkPolicy policy = LanNetworkPolicy::production();
    policy.candidateAddresses = [interfaces] { return lanInterfaceAddresses(interfaces); };
    QStringList addresses;
    for (const QJsonValue& candidate : lanCandidatesToAdvertise(policy, 40000, QString(64, QLatin1Char('a')))) {
        const QJsonObject fields = candidate.toObject();
        // Port and fingerprint must reach each candidate unchanged; the address is the one part
        // that differs between them.
        EXPECT_EQ(fields.value(QLatin1String("port")).toInt(), 40000);
        EXPECT_EQ(fields.value(QLatin1String("certificate_sha256")).toString(), QString(64, QLatin1Char('a')));
        addresses << fields.value(QLatin1String("address")).toString();
    }
    return addresses;
}

TEST(LanNetworkPolicy, OnlyPrivateIPv4AddressesOfLiveInterfacesAreAdvertised)
{
    const LanInterfaceEntry only{true, false, {ip("172.31.255.1"), ip("172.32.0.1"), ip("169.254.1.1"), ip("fe80::1")}};
    EXPECT_EQ(advertisedAddresses({only}), QStringList{"172.31.255.1"});

    const QList<LanInterfaceEntry> machine{
        {true, true, {ip("127.0.0.1"), ip("10.9.9.9")}},      // loopback interface
        {false, false, {ip("10.8.8.8")}},                    // down
        {true, false, {ip("127.0.0.1"), ip("192.168.1.5")}}, // loopback address elsewhere
        {true, false, {ip("10.1.1.1"), ip("192.168.1.5")}},  // the same address twice
        {true, false, {ip("172.16.0.1"), ip("10.2.2.2"), ip("192.168.255.255"), ip("11.0.0.1")}},
    };
    EXPECT_EQ(advertisedAddresses(machine), (QStringList{"192.168.1.5", "10.1.1.1", "172.16.0.1", "10.2.2.2"}));
    EXPECT_TRUE(advertisedAddresses({}).isEmpty());

    for (const char* address : {"10.0.0.0", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.0.0"})
        EXPECT_TRUE(isPrivateLanAddress(ip(address))) << address;
    // The neighbours just outside each range come first. A private IPv4 address mapped into IPv6
    // is refused like a native IPv6 one, so the check must not convert between families.
    for (const char* address : {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255",
                                "192.169.0.0", "127.0.0.1", "169.254.1.1", "0.0.0.0", "::ffff:10.0.0.1", "fd00::1"})
        EXPECT_FALSE(isPrivateLanAddress(ip(address))) << address;
}

TEST(LanNetworkPolicy, OnlyAWellFormedCandidateOfAnotherEndpointIsDialled)
{
    const QString own = newCanonicalUuid();
    // The baseline that is dialled. Each refused case below differs from it in one member, so a
    // refusal can be traced to that member.
    const QJsonObject good{{"id", "c1"},
                           {"endpoint_id", newCanonicalUuid()},
                           {"path", "/lan/v1/sync/"},
                           {"protocol", "wss"},
                           {"address", "192.168.1.20"},
                           {"port", 40000},
                           {"certificate_sha256", QString(64, QLatin1Char('b'))}};
    const auto with = [&](const char* name, const QJsonValue& value) {
        QJsonObject changed = good;
        changed.insert(QLatin1String(name), value);
        return changed;
    };
    struct Case {
        const char* name;
        QJsonObject candidate;
        bool dialled;
    };
    // Ports run from 1024 to 65535 and must be whole JSON numbers: 40000.5 is neither rounded nor
    // cut, and "40000" is not converted. The fingerprint is exactly 64 lower-case hex digits; the
    // trailing line feed catches a pattern whose end anchor also matches before a final newline.
    const Case cases[] = {
        {"well formed", good, true},
        {"port 1024", with("port", 1024), true},
        {"port 65535", with("port", 65535), true},
        {"port 1023", with("port", 1023), false},
        {"port 65536", with("port", 65536), false},
        {"port 40000.5", with("port", 40000.5), false},
        {"port as text", with("port", "40000"), false},
        {"protocol ws", with("protocol", "ws"), false},
        {"path without its slash", with("path", "/lan/v1/sync"), false},
        {"upper-case fingerprint", with("certificate_sha256", QString(64, QLatin1Char('B'))), false},
        {"short fingerprint", with("certificate_sha256", QString(63, QLatin1Char('b'))), false},
        {"fingerprint with a line feed", with("certificate_sha256", QString(64, QLatin1Char('b')) + "\n"), false},
        {"own endpoint", with("endpoint_id", own), false},
        {"loopback", with("address", "127.0.0.1"), false},
        {"public", with("address", "8.8.8.8"), false},
        {"IPv6", with("address", "fd00::1"), false},
        {"not dotted", with("address", "192.168.1"), false},
        {"a host name", with("address", "printer.local"), false},
    };
    const LanNetworkPolicy policy = LanNetworkPolicy::production();
    for (const Case& c : cases) {
        // A chosen candidate comes back whole and unchanged; when none fits, the result is an
        // empty object.
        EXPECT_EQ(chooseLanCandidate(QJsonArray{c.candidate}, own, {}, policy.acceptsAddress), c.dialled ? c.candidate : QJsonObject())
            << c.name;
        // A refused candidate is passed over for the next one.
        EXPECT_EQ(chooseLanCandidate(QJsonArray{c.candidate, with("id", "c2")}, own, {}, policy.acceptsAddress)
                      .value(QLatin1String("id"))
                      .toString(),
                  c.dialled ? "c1" : "c2")
            << c.name;
    }
    // The third argument holds the ids to pass over. With "c1" in it, a list whose only member is
    // the good candidate yields nothing.
    EXPECT_TRUE(chooseLanCandidate(QJsonArray{good}, own, {QStringLiteral("c1")}, policy.acceptsAddress).isEmpty());
}

TEST(LanNetworkPolicy, TheProductionPolicyListensOnEveryIPv4AddressAtTheProductionPace)
{
    const LanNetworkPolicy policy = LanNetworkPolicy::production();
    EXPECT_EQ(policy.listenAddress, QHostAddress(QHostAddress::AnyIPv4));
    // Port 0 lets the system pick a free port. production() reads the port from the settings, so
    // this holds while no usable lan/listenPort is stored there.
    EXPECT_EQ(policy.listenPort, 0);
    LanIntervals expected;
    expected.negotiateMs = 3000;
    expected.advertiseMs = 60000;
    expected.renewMs = 10000;
    expected.expiryWatchMs = 250;
    expected.handshakeTimeoutMs = 10000;
    expected.ackTimeoutMs = 1000;
    expected.keepAliveMs = 500;
    expected.keepAliveTimeoutMs = 1500;
    expected.dialRetryMs = 6000;
    EXPECT_EQ(policy.intervals, expected);
    // Production refuses loopback peers, so the tests here that open a listener use
    // test::loopbackLanPolicy instead.
    EXPECT_FALSE(policy.acceptsAddress(QHostAddress(QHostAddress::LocalHost)));
    // Two readings in a row must not go backwards; equal values are fine.
    const qint64 before = policy.clock();
    EXPECT_GE(policy.clock(), before);

    // The controller takes the intervals as they are and starts no timer before listening.
    const LanSyncController controller([](const QByteArray&, const QString&, const QJsonObject&, InteropCompletion) {});
    const Access::TimerIntervals timers = Access::timers(controller);
    EXPECT_EQ(timers.negotiation, 3000);
    EXPECT_EQ(timers.advertise, 60000);
    EXPECT_EQ(timers.renew, 10000);
    EXPECT_EQ(timers.expiry, 250);
    EXPECT_EQ(timers.handshake, 10000);
    EXPECT_EQ(timers.ack, 1000);
    // Handshake and acknowledgement are deadlines that fire once per start, so they must not
    // repeat.
    EXPECT_TRUE(timers.handshakeSingle);
    EXPECT_TRUE(timers.ackSingle);
    EXPECT_TRUE(Access::isServerConfigured(controller));
    EXPECT_EQ(Access::policy(controller).listenAddress, QHostAddress(QHostAddress::AnyIPv4));
}

TEST(LanNetworkPolicy, NothingListensBeforeARegisteredEndpointEnablesTheChannel)
{
    test::FakeLanBroker broker;
    // Signed out: every interop call is refused before it is sent.
    const auto client = std::make_shared<CloudClient>(QStringLiteral("http://127.0.0.1:9"), nullptr);
    InterconnectController controller(client);
    // A reference into the controller, valid only as long as the controller lives.
    LanSyncController& lan = controller.lanSync();
    EXPECT_EQ(Access::policy(lan).listenAddress, QHostAddress(QHostAddress::AnyIPv4));
    EXPECT_FALSE(Access::isListening(lan));
    EXPECT_EQ(lan.transportStatusText(), "Cloud 中转");
    EXPECT_FALSE(lan.isDirectActive());
    EXPECT_FALSE(lan.holdsDirectState());

    // Without the service's offer, or without an endpoint, nothing starts.
    lan.configure(QString(), true);
    // Lets queued work run first; without this turn of the event loop, "not listening" could
    // merely mean "not yet".
    QCoreApplication::processEvents();
    EXPECT_FALSE(Access::isListening(lan));
    // The opposite half of the condition: a valid endpoint id, but the service does not offer the
    // channel. Even a live connection and an explicit negotiate() must then start no listener and
    // send no request.
    lan.configure(newCanonicalUuid(), false);
    lan.setConnection(broker.connectionId(), true);
    lan.negotiate();
    QCoreApplication::processEvents();
    EXPECT_FALSE(Access::isListening(lan));
    EXPECT_EQ(controller.requestsInFlight(), 0);
    EXPECT_EQ(lan.transportStatusText(), "Cloud 中转");
    // The language is a global switch, so it is set back two lines on; the status text checked at
    // the end of the test is the Chinese one.
    setEnglishUi(true);
    EXPECT_EQ(lan.transportStatusText(), "Cloud relay");
    setEnglishUi(false);

    // The channel's texts become the controller's status; a reset of the controller resets it.
    InterconnectController loopback(client, test::loopbackLanPolicy(test::premadeLanIdentity(0)));
    QString status;
    QObject::connect(&loopback, &InterconnectController::statusChanged, [&](const QString& text) { status = text; });
    loopback.lanSync().configure(newCanonicalUuid(), true);
    // Listening begins some time after configure() returns, so the test waits for it and stops
    // here if it never comes.
    ASSERT_TRUE(test::waitFor([&] { return Access::isListening(loopback.lanSync()); }));
    EXPECT_EQ(Access::listenAddress(loopback.lanSync()), QHostAddress(QHostAddress::LocalHost));
    // The advertisement is refused with 401 (no client is signed in), which the controller shows.
    EXPECT_TRUE(test::waitFor([&] { return !status.isEmpty(); }));
    EXPECT_EQ(status, "局域网授权已撤销。");
    loopback.reset();
    // Checked without turning the event loop: reset() must have closed the listener by the time it
    // returns.
    EXPECT_FALSE(Access::isListening(loopback.lanSync()));
}

// An administrator with a firewall lets one port through: the channel listens on it.
TEST(LanNetworkPolicy, TheListenPortComesFromTheSettingsAndOnlyAUsablePortCounts)
{
    test::PrivateSettings settings;
    EXPECT_EQ(configuredLanListenPort(), 0);
    // The value must be range-checked before it is narrowed to 16 bits: 70000 would otherwise wrap
    // to 4464 and -1 to 65535. Text is accepted because some settings formats hand numbers back as
    // strings. A refused value falls back to 0, the system's choice.
    const QList<std::pair<QVariant, quint16>> cases{
        {QVariant(45123), 45123}, {QVariant(QStringLiteral("45124")), 45124}, {QVariant(80), 0},
        {QVariant(70000), 0},     {QVariant(-1), 0},                          {QVariant(QStringLiteral("any")), 0}};
    for (const auto& [value, port] : cases) {
        QSettings().setValue(QStringLiteral("lan/listenPort"), value);
        // The setting is read again on each call, so a changed value counts at once, both here and
        // in a newly made policy.
        EXPECT_EQ(configuredLanListenPort(), port) << value.toString().toStdString();
        EXPECT_EQ(LanNetworkPolicy::production().listenPort, port);
    }

    // A free port the system names, then set: the listener takes it.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 free = probe.serverPort();
    // The probe has to let go of the port before the controller can bind it.
    probe.close();
    LanNetworkPolicy policy = test::loopbackLanPolicy(test::premadeLanIdentity(0));
    policy.listenPort = free;
    LanSyncController lan([](const QByteArray&, const QString&, const QJsonObject&, InteropCompletion) {}, policy);
    lan.configure(newCanonicalUuid(), true);
    ASSERT_TRUE(test::waitFor([&] { return Access::isListening(lan); }));
    EXPECT_EQ(Access::port(lan), free);
}

} // namespace
} // namespace orvane
