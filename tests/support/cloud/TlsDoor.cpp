/*
 * Terminates TLS for each incoming connection and relays the decrypted bytes to a second, plain
 * socket opened to the service port on the same machine. The constructor loads the certificate and
 * key before it listens. Each accepted descriptor then gets its own socket pair, tied together by
 * signals alone, so that data and disconnects on either side reach the other.
 */
#include "support/cloud/TlsDoor.h"

#include <QFile>
#include <QSslSocket>

namespace orvane::test {

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A file that cannot be opened gives empty bytes, which parse to a null certificate or key, as
// does a key that is not EC; the door then never listens.
TlsDoor::TlsDoor(quint16 servicePort, const TestAuthority& authority)
    : servicePort_(servicePort), certificate_(readAll(authority.serverCertificate), QSsl::Pem),
      key_(readAll(authority.serverKey), QSsl::Ec, QSsl::Pem)
{
    if (certificate_.isNull() || key_.isNull())
        error_ = QStringLiteral("the server certificate or key cannot be read");
    else if (!listen(QHostAddress::LocalHost, 0))
        error_ = errorString();
}

QString TlsDoor::address() const
{
    return isListening() ? QStringLiteral("https://127.0.0.1:%1").arg(serverPort()) : QString();
}

void TlsDoor::incomingConnection(qintptr descriptor)
{
    auto* outer = new QSslSocket(this);
    if (!outer->setSocketDescriptor(descriptor)) {
        delete outer;
        return;
    }
    auto* inner = new QTcpSocket(this);
    connect(outer, &QSslSocket::readyRead, inner, [outer, inner] { inner->write(outer->readAll()); });
    connect(inner, &QTcpSocket::readyRead, outer, [outer, inner] { outer->write(inner->readAll()); });
    connect(outer, &QSslSocket::disconnected, inner, &QTcpSocket::disconnectFromHost);
    connect(inner, &QTcpSocket::disconnected, outer, &QSslSocket::disconnectFromHost);
    connect(outer, &QSslSocket::disconnected, outer, &QObject::deleteLater);
    connect(inner, &QTcpSocket::disconnected, inner, &QObject::deleteLater);
    // A client that does not trust the certificate ends the handshake: so does the door.
    connect(outer, &QAbstractSocket::errorOccurred, inner, [inner] { inner->abort(); });
    // Both must be set before startServerEncryption(), which begins the handshake with them.
    outer->setLocalCertificate(certificate_);
    outer->setPrivateKey(key_);
    // Written once connected.
    inner->connectToHost(QHostAddress::LocalHost, servicePort_);
    outer->startServerEncryption();
}

} // namespace orvane::test
