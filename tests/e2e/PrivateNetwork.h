#pragma once

#include <QString>
#include <QStringList>

namespace orvane::test {

// A network of the test's own: Linux network namespaces joined by virtual Ethernet pairs with
// private addresses, made with the ip program under names unique to this run and removed with
// everything in them by the destructor. Each link is made inside its namespaces, so nothing
// outside them is touched, and no namespace has a way out of the machine.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // A namespace with its loopback up, by a short role ("server"); false with errorString().
    bool addNamespace(const QString& role);
    // One end of a link: a device of that name in the namespace of `role`, with an address and
    // prefix ("10.1.2.3/24").
    struct End {
        QString role;
        QString device;
        QString address;
    };
    // A virtual Ethernet pair between two namespaces, both ends up.
    bool link(const End& one, const End& other);
    // "ip ARGUMENTS" inside the namespace of `role`; false with errorString().
    bool ip(const QString& role, const QStringList& arguments);
    // A device of `role` up or down, as a cable put in or pulled out.
    bool setDeviceUp(const QString& role, const QString& device, bool up);

    // The command that runs a program inside the namespace of `role`; the program keeps the
    // process (ip execs it), so signals to it reach the program.
    QStringList launcher(const QString& role) const;
    QString errorString() const { return error_; }

private:
    QString nameOf(const QString& role) const;
    bool runIp(const QStringList& arguments);

    QString prefix_;
    QStringList made_;
    QString error_;
};

} // namespace orvane::test
