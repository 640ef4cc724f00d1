#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

class QObject;
class QTcpServer;
class QTcpSocket;

namespace orvane::test {

// A certificate and key for 127.0.0.1, signed by themselves, made with OpenSSL for one test run.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
};
TlsIdentity makeLoopbackIdentity();

// An HTTP (or, with an identity, HTTPS) server on 127.0.0.1 and a free port, run by its own
// thread so that callers may block while a child process talks to it. The handler answers each
// request head on the server thread and may keep the connection open.
class LoopbackServer {
public:
    using Handler = std::function<void(QTcpSocket& socket, const QByteArray& requestHead)>;

    explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    quint16 port() const { return port_; }
    // scheme://127.0.0.1:port + path, with "user:password@" before the host when given.
    QString url(const QString& path, const QString& userInfo = QString()) const;
    int requests() const { return requests_.load(); }

private:
    void accept(QTcpSocket* socket);

    Handler handler_;
    bool secure_ = false;
    QThread thread_;
    QObject* context_ = nullptr;
    QTcpServer* server_ = nullptr;
    quint16 port_ = 0;
    std::atomic<int> requests_{0};
};

// A whole HTTP/1.1 response with a Content-Length, closed after sending.
QByteArray httpResponse(int status, const QByteArray& reason, const QByteArray& body,
                        const QByteArray& extraHeaders = {});

} // namespace orvane::test
