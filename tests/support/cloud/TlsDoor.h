#pragma once

#include "support/cloud/TeamServer.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

namespace orvane::test {

// A TLS front for a plain service on 127.0.0.1, as a team puts one before its server: it
// answers TLS with an authority's server certificate and passes the plain bytes both ways. Its
// sockets run on the thread that made it, so that thread must process events.
class TlsDoor : public QTcpServer {
public:
    TlsDoor(quint16 servicePort, const TestAuthority& authority);

    // "https://127.0.0.1:<port>", or empty when it does not listen.
    QString address() const;
    // Why it does not listen; empty when it does.
    QString errorText() const { return error_; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    quint16 servicePort_;
    QSslCertificate certificate_;
    QSslKey key_;
    QString error_;
};

} // namespace orvane::test
