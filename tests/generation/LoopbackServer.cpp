/*
 * Runs a small HTTP or HTTPS server on the loopback address for tests and passes the head of each
 * request to a handler, which writes the reply itself, for example with httpResponse. The server
 * and its sockets live in a separate thread under one context object. The constructor waits until
 * the server is listening, so url() is usable at once, and the destructor deletes the context in
 * that thread before stopping it. One request is served per connection.
 */
#include "LoopbackServer.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>

namespace orvane::test {

namespace {

QByteArray bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory; QByteArray copies the bytes, so the result
    // outlives the BIO.
    return QByteArray(data, static_cast<qsizetype>(size));
}

} // namespace

TlsIdentity makeLoopbackIdentity()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    EXPECT_TRUE(key && certificate);
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extension
    // added below.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same, so the certificate is self-signed and a client that
    // verifies it must be given this certificate as an authority.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    // A client that connects to a literal address looks for it among the IP entries of this
    // extension.
    X509_EXTENSION* altNames =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, const_cast<char*>("IP:127.0.0.1"));
    EXPECT_NE(altNames, nullptr);
    X509_add_ext(certificate.get(), altNames, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(altNames);
    // The signature covers the fields set above, so signing has to come last.
    EXPECT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);

    std::unique_ptr<BIO, decltype(&BIO_free)> certificateText(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyText(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certificateText.get(), certificate.get());
    PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    TlsIdentity identity{QSslCertificate(bioText(certificateText.get()), QSsl::Pem),
                         QSslKey(bioText(keyText.get()), QSsl::Ec, QSsl::Pem)};
    EXPECT_FALSE(identity.certificate.isNull());
    EXPECT_FALSE(identity.key.isNull());
    return identity;
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)), secure_(tls.has_value())
{
    thread_.start();
    context_ = new QObject();
    // The context moves first so that the server can be created as its child in the same thread,
    // where its signals are then handled.
    context_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        context_,
        [this, tls] {
            if (tls) {
                auto* server = new QSslServer(context_);
                QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
                configuration.setLocalCertificate(tls->certificate);
                configuration.setPrivateKey(tls->key);
                configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
                server->setSslConfiguration(configuration);
                server_ = server;
            } else {
                server_ = new QTcpServer(context_);
            }
            // The signal comes once a connection is queued, for TLS after the handshake. The loop
            // empties the queue, as several may be waiting.
            QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, context_, [this] {
                while (QTcpSocket* socket = server_->nextPendingConnection())
                    accept(socket);
            });
            // Port 0 lets the system pick a free port, so servers running side by side do not
            // collide.
            EXPECT_TRUE(server_->listen(QHostAddress::LocalHost, 0));
            port_ = server_->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

LoopbackServer::~LoopbackServer()
{
    // This needs the thread's event loop still running; after quit() the blocking call would wait
    // forever.
    QMetaObject::invokeMethod(context_, [this] { delete context_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

QString LoopbackServer::url(const QString& path, const QString& userInfo) const
{
    const QString scheme = secure_ ? QStringLiteral("https://") : QStringLiteral("http://");
    // The user info and path are inserted as given, so the caller escapes them and starts the path
    // with a slash.
    const QString user = userInfo.isEmpty() ? QString() : userInfo + QLatin1Char('@');
    return scheme + user + QStringLiteral("127.0.0.1:") + QString::number(port_) + path;
}

void LoopbackServer::accept(QTcpSocket* socket)
{
    auto head = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
        // The stored head is cut right after its blank line, so this ending shows that the handler
        // has already run for this connection.
        if (head->endsWith("\r\n\r\n")) {
            socket->readAll(); // a body or a second request is not served
            return;
        }
        *head += socket->readAll();
        if (!head->contains("\r\n\r\n"))
            return;
        *head = head->left(head->indexOf("\r\n\r\n") + 4);
        ++requests_;
        // The handler runs in the server's thread, so data it shares with the test needs
        // synchronising.
        handler_(*socket, *head);
    });
}

QByteArray httpResponse(int status, const QByteArray& reason, const QByteArray& body, const QByteArray& extraHeaders)
{
    // Each extra header must bring its own line break, as in "X-A: 1\r\n", because the break after
    // them forms the blank line that ends the head.
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

} // namespace orvane::test
