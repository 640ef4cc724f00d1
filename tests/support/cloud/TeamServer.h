#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvane::test {

// A certificate authority of the test's own and a server certificate it signed, made with the
// openssl program into a folder: what a team running its own server has.
struct TestAuthority {
    QString authorityCertificate; // PEM of the authority (CA:TRUE)
    QString serverCertificate;    // PEM of the server's certificate (CA:FALSE)
    QString serverKey;            // PEM of the server's private key
    QString error;                // why it could not be made; empty when it was
};

// Made in `folder` under files named after `name`; the server certificate names `subjectAltNames`
// (as openssl writes them: "IP:127.0.0.1", "DNS:localhost").
TestAuthority makeTestAuthority(const QString& folder, const QString& name,
                                const QStringList& subjectAltNames = {QStringLiteral("IP:127.0.0.1")});

// The built orvane-server as a child process over a data folder, the way a team runs it: users
// made with "admin create-user", then "serve" on 127.0.0.1 (or the host set) with a free port.
// Stopped with SIGTERM by the destructor.
class TeamServer {
public:
    explicit TeamServer(QString dataFolder);
    ~TeamServer();
    TeamServer(const TeamServer&) = delete;
    TeamServer& operator=(const TeamServer&) = delete;

    // An approved user (an administrator with `administrator`); the password goes on stdin.
    bool createUser(const QString& name, const QString& password, bool administrator = false);
    // "admin import FILE": boards, file types, announcements and the like from a JSON file.
    bool importCatalog(const QString& file);
    // "admin approve NAME": the administrator lets a registered account sign in.
    bool approve(const QString& name);
    // Where "serve" listens instead of 127.0.0.1 and a free port: an address of the test's own
    // network, or a port it knows free there.
    void setListenAddress(const QString& host, quint16 port = 0)
    {
        listenHost_ = host;
        listenPort_ = port;
    }
    // The store of every command besides "--data DIR": "--database", address, "--files", folder.
    void setStoreArguments(const QStringList& arguments) { storeArguments_ = arguments; }
    // Options every start of "serve" gets besides those start() is given ("--access-token-lifetime-ms", 4000).
    void setServeArguments(const QStringList& arguments) { serveArguments_ = arguments; }
    // A command that "serve" runs under, before the program ("ip netns exec NAME"); it must run
    // the program in its own process (exec), so that signals reach the server itself.
    void setLauncher(const QStringList& launcher) { launcher_ = launcher; }
    // "serve --data DIR --listen HOST:PORT" plus `arguments` (for TLS: "--tls-cert", file,
    // "--tls-key", file); waits for the first line of stdout, the base address.
    bool start(const QStringList& arguments = {});
    bool startTls(const TestAuthority& authority);
    // Ends the server at once, as a crash or a power cut would (SIGKILL), and waits for its end.
    // It may be started again over the same data folder.
    void kill();
    // Stops the server where it stands (SIGSTOP), as a frozen machine or a debugger would, and
    // lets it go on (SIGCONT).
    void suspend();
    void resume();

    QString baseAddress() const { return baseAddress_; }
    quint16 port() const;
    // Why the last step failed.
    QString errorString() const { return error_; }
    // What the server wrote to stderr so far, over all its starts: one line per request.
    QString log() const;
    // The lines of the log for requests the server answered with a 5xx status.
    QStringList failedRequests() const;

private:
    // "admin --data DIR" with the store's arguments, then `command`, with `input` on stdin.
    bool admin(const QStringList& command, const QByteArray& input = {});

    QString dataFolder_;
    QString listenHost_ = QStringLiteral("127.0.0.1");
    quint16 listenPort_ = 0;
    QStringList storeArguments_;
    QStringList serveArguments_;
    QStringList launcher_;
    QProcess process_;
    QString baseAddress_;
    QString error_;
};

} // namespace orvane::test
