// A test program whose one test ends while cloud requests still wait on the global pool for an
// answer the test service holds; built once on each shared test main. The test that starts it
// names the service and the held path, and writes a line once the service holds both requests.

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

namespace orvane {
namespace {

TEST(ExitProbe, EndsWhileRequestsAreHeld)
{
    const QString service = qEnvironmentVariable("ORVANE_EXIT_PROBE_SERVICE");
    const QString path = qEnvironmentVariable("ORVANE_EXIT_PROBE_PATH");
    ASSERT_FALSE(service.isEmpty() || path.isEmpty());
    const auto client = std::make_shared<CloudClient>(service, nullptr);
    // One with a receiver that lives as long as the application, as a window does, and one without;
    // the workers hold the last references to the clients.
    auto* receiver = new QObject(QCoreApplication::instance());
    runCloudTask(receiver, [client, path] { return client->request("GET", path); }, [](const CloudResponse&) {});
    startCloudTask([worker = client->cloneForWorker(), path] { return worker->request("GET", path); });
    std::string line;
    std::getline(std::cin, line);
}

} // namespace
} // namespace orvane
