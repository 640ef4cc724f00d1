#pragma once

#include <QByteArray>
#include <QString>

namespace orvane::test {

class TestCloudService;

// What the tests of assets and transfers put in place on the test cloud service.
//
// Pictures and files at addresses the server has no route for (a product picture a test names,
// an interconnect reference of a connection the test made up) are not the server's to answer:
// each is a route of the test's own, which the stand-in tries before the server's. `path` is the
// address as the client sends it (percent-encoding kept); anyone may fetch it.
void hostFile(TestCloudService& service, const QString& path, const QByteArray& bytes);

} // namespace orvane::test
