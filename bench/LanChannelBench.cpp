// The LAN channel between two controllers on 127.0.0.1 (loopback policy, pre-made identities,
// the in-process broker), against a bare TLS socket pair in the same binary.
//
// BM_LanFrameTransport: one frame of the given size in flight through the channel's own send,
// receive and envelope path (a padded ping), answered by a small pong (MB/s, msg/s).
// BM_LanSnapshotRoundTrip: publish of a 13,000-lamp snapshot (about 2 MB) to its ack, validated
// on both ends (ms).
// Anchors: BM_BareTlsRoundTrip, a QSslServer/QSslSocket pair with one length-prefixed message in
// flight and a 1-byte reply, at the same sizes and at the snapshot frame's size.
// For scale: BM_BareWebSocketRoundTrip, a bare secure QWebSocket pair with a 1-byte reply.
// Both ends share one thread, so load from other processes lands on every figure: on a shared
// machine run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and
// compare the medians' ratios.

#include "interconnect/LanSyncController.h"
#include "support/interconnect/LanChannelPair.h"
#include "support/interconnect/LanSyncControllerTestAccess.h"
#include "support/interconnect/LanTestSupport.h"

#include <QCoreApplication>
#include <QSslServer>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace orvane {
namespace {

using Access = LanSyncControllerTestAccess;

constexpr std::size_t kSnapshotLamps = 13'000;

void runUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void messageSizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("bytes")->Arg(1024)->Arg(48 * 1024)->Arg(2 * 1024 * 1024);
}

void reportRate(benchmark::State& state, qint64 bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

class BareTlsPair;
class BareWebSocketPair;

// The pairs of the run, made when first used and gone before the application.
struct Pairs {
    std::unique_ptr<test::LanChannelPair> channel;
    std::unique_ptr<BareTlsPair> tls;
    std::unique_ptr<BareWebSocketPair> webSocket;
    ~Pairs();
};
std::unique_ptr<Pairs> pairs = std::make_unique<Pairs>();

test::LanChannelPair& channel()
{
    if (!pairs->channel) {
        pairs->channel = std::make_unique<test::LanChannelPair>();
        if (!pairs->channel->listenAndOpen())
            qFatal("The LAN channel did not open");
    }
    return *pairs->channel;
}

const LanProjectDocument& snapshotDocument()
{
    static const LanProjectDocument document = test::lanProject(kSnapshotLamps);
    return document;
}

// The snapshot frame's size: the document and an envelope of about 300 bytes.
qint64 snapshotFrameBytes()
{
    return snapshotDocument().compactJson().size() + 300;
}

void BM_LanFrameTransport(benchmark::State& state)
{
    test::LanChannelPair& pair = channel();
    const qint64 bytes = state.range(0);
    // A padding string brings the ping's frame to the size asked for.
    const qsizetype unpadded = Access::pingText(pair.editor, newCanonicalUuid(), "\"\"").size();
    const QByteArray padding = '"' + QByteArray(std::max<qint64>(0, bytes - unpadded), 'x') + '"';
    if (Access::pingText(pair.editor, newCanonicalUuid(), padding).size() != bytes)
        state.SkipWithError("the ping is not of the size asked for");
    for (auto _ : state) {
        Access::sendPing(pair.editor, padding);
        runUntil([&] { return !Access::isPendingPing(pair.editor); });
    }
    if (!pair.editor.isDirectActive())
        state.SkipWithError("the channel closed");
    reportRate(state, bytes);
}
BENCHMARK(BM_LanFrameTransport)->Apply(messageSizes)->UseRealTime();

void BM_LanSnapshotRoundTrip(benchmark::State& state)
{
    test::LanChannelPair& pair = channel();
    const LanProjectDocument& document = snapshotDocument();
    for (auto _ : state) {
        Access::requireSnapshot(pair.editor);
        if (!pair.editor.publish(document, {})) {
            state.SkipWithError("publish refused");
            break;
        }
        runUntil([&] { return !pair.editor.isAwaitingAck(); });
    }
    if (!pair.editor.isDirectActive())
        state.SkipWithError("the channel closed");
    state.counters["MB"] = static_cast<double>(document.compactJson().size()) / 1e6;
}
BENCHMARK(BM_LanSnapshotRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Anchors ----

// A TLS server that answers each length-prefixed message with one byte.
class BareTlsPair {
public:
    BareTlsPair()
    {
        server_.setSslConfiguration(test::premadeLanIdentity(1).listenerConfiguration());
        QObject::connect(&server_, &QSslServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                serverSide_ = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, [this] { serve(); });
            }
        });
        if (!server_.listen(QHostAddress(QHostAddress::LocalHost), 0))
            qFatal("The bare TLS server did not listen");
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        client_.setSslConfiguration(configuration);
        QObject::connect(&client_, &QSslSocket::readyRead, [this] { replies_ += client_.readAll().size(); });
        client_.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server_.serverPort());
        runUntil([&] { return client_.isEncrypted() && serverSide_; });
    }

    void roundTrip(const QByteArray& message)
    {
        QByteArray prefix(4, Qt::Uninitialized);
        qToBigEndian(static_cast<quint32>(message.size()), prefix.data());
        const qint64 expected = replies_ + 1;
        client_.write(prefix);
        client_.write(message);
        runUntil([&] { return replies_ >= expected; });
    }

private:
    void serve()
    {
        buffer_ += serverSide_->readAll();
        while (buffer_.size() >= 4) {
            const qsizetype length = qFromBigEndian<quint32>(buffer_.constData());
            if (buffer_.size() < 4 + length)
                return;
            buffer_.remove(0, 4 + length);
            serverSide_->write("a", 1);
        }
    }

    QSslServer server_;
    QSslSocket client_;
    QTcpSocket* serverSide_ = nullptr;
    QByteArray buffer_;
    qint64 replies_ = 0;
};

BareTlsPair& bareTls()
{
    if (!pairs->tls)
        pairs->tls = std::make_unique<BareTlsPair>();
    return *pairs->tls;
}

void bareTlsRoundTrips(benchmark::State& state, qint64 bytes)
{
    BareTlsPair& pair = bareTls();
    const QByteArray message(bytes, 'x');
    for (auto _ : state)
        pair.roundTrip(message);
    reportRate(state, bytes);
}

void BM_BareTlsRoundTrip(benchmark::State& state)
{
    bareTlsRoundTrips(state, state.range(0));
}
BENCHMARK(BM_BareTlsRoundTrip)->Apply(messageSizes)->UseRealTime();

// The anchor of the snapshot round trip: the same bytes over bare TLS, in ms.
void BM_BareTlsSnapshotBytes(benchmark::State& state)
{
    bareTlsRoundTrips(state, snapshotFrameBytes());
}
BENCHMARK(BM_BareTlsSnapshotBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A secure WebSocket pair without the channel: what the WebSocket layer costs over TLS.
class BareWebSocketPair {
public:
    BareWebSocketPair()
    {
        server_.setSslConfiguration(test::premadeLanIdentity(1).listenerConfiguration());
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = server_.nextPendingConnection()) {
                serverSide_.reset(socket);
                socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kLanMaxMessageBytes));
                QObject::connect(socket, &QWebSocket::textMessageReceived,
                                 [socket](const QString&) { socket->sendTextMessage(QStringLiteral("a")); });
            }
        });
        if (!server_.listen(QHostAddress(QHostAddress::LocalHost), 0))
            qFatal("The bare WebSocket server did not listen");
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        client_.setSslConfiguration(configuration);
        QObject::connect(&client_, &QWebSocket::textMessageReceived, [this](const QString&) { ++replies_; });
        client_.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/").arg(server_.serverPort())));
        runUntil([&] { return client_.state() == QAbstractSocket::ConnectedState && serverSide_; });
    }

    void roundTrip(const QString& message)
    {
        const qint64 expected = replies_ + 1;
        client_.sendTextMessage(message);
        runUntil([&] { return replies_ >= expected; });
    }

private:
    QWebSocketServer server_{QStringLiteral("bare"), QWebSocketServer::SecureMode};
    QWebSocket client_;
    std::unique_ptr<QWebSocket> serverSide_;
    qint64 replies_ = 0;
};

Pairs::~Pairs() = default;

void BM_BareWebSocketRoundTrip(benchmark::State& state)
{
    if (!pairs->webSocket)
        pairs->webSocket = std::make_unique<BareWebSocketPair>();
    const qint64 bytes = state.range(0);
    const QString message(bytes, QLatin1Char('x'));
    for (auto _ : state)
        pairs->webSocket->roundTrip(message);
    reportRate(state, bytes);
}
BENCHMARK(BM_BareWebSocketRoundTrip)->Apply(messageSizes)->UseRealTime();

} // namespace

void releaseLanBenchPairs()
{
    pairs.reset();
}

} // namespace orvane

int main(int argc, char** argv)
{
    // glibc maps every block of 128 KiB or more afresh, page faults and all, until the first such
    // block is freed; a program that has run for a while is past that point. Start the run past
    // it too, so that neither side measures the allocator's warm-up.
    void* volatile block = std::malloc(16 << 20);
    std::free(block);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orvane::releaseLanBenchPairs();
    return 0;
}
