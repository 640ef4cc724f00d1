// Background cloud tasks: answers arrive on the receiver's thread, never after the receiver is
// gone, and an exception of the work or of the completion goes no further.

#include "cloud/CloudTask.h"

#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"

#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>

namespace orvane {
namespace {

// Sets the status alone. The error text and storedLoginUnreadable keep their defaults, and the
// "answer" case below relies on that.
CloudResponse answered(int status)
{
    CloudResponse response;
    response.status = status;
    return response;
}

// result() blocks until the work has ended, so no event loop is needed here. The exceptions have
// to be caught inside the task: one that reached the future would be thrown again by result()
// instead of coming back as a response.
TEST(CloudTask, EscapingExceptionsBecomeFailedResponses)
{
    struct Case {
        const char* name;
        CloudWork work;
        int status;
        QString error;
    };
    // Status 0 stands for a failure without an answer from the service. The text of a
    // std::exception is taken as UTF-8 and passed on. An empty text, or a thrown value without one
    // such as the int 42, gets the general sentence, so the user still sees a message.
    const Case cases[] = {
        {"answer", [] { return answered(204); }, 204, ""},
        {"standard exception", []() -> CloudResponse { throw std::runtime_error("无法连接：磁盘已满"); }, 0,
         "无法连接：磁盘已满"},
        {"empty message", []() -> CloudResponse { throw std::runtime_error(""); }, 0, "云端任务意外中止。"},
        {"anything else", []() -> CloudResponse { throw 42; }, 0, "云端任务意外中止。"},
    };
    for (const Case& c : cases) {
        const CloudResponse response = startCloudTask(c.work).result();
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.error, c.error) << c.name;
        EXPECT_FALSE(response.storedLoginUnreadable) << c.name;
    }
}

TEST(CloudTask, TheWorkRunsOnThePoolAndTheAnswerOnTheReceiversThread)
{
    QObject receiver;
    QThread* workThread = nullptr;
    QThread* answerThread = nullptr;
    std::optional<CloudResponse> received;
    runCloudTask(
        &receiver,
        [&workThread]() -> CloudResponse {
            workThread = QThread::currentThread();
            throw std::runtime_error("坏了");
        },
        [&](const CloudResponse& response) {
            answerThread = QThread::currentThread();
            received = response;
        });
    // The completion runs on this thread, so the wait has to let events through. It is an
    // assertion because received is dereferenced below.
    ASSERT_TRUE(test::waitFor([&] { return received.has_value(); }));
    EXPECT_NE(workThread, QThread::currentThread());
    EXPECT_EQ(answerThread, QThread::currentThread());
    EXPECT_EQ(received->status, 0);
    EXPECT_EQ(received->error, "坏了");
    // The watcher goes once it has answered.
    EXPECT_TRUE(test::waitFor([&] { return receiver.children().isEmpty(); }));

    // A completion that throws ends there.
    bool completed = false;
    // The flag is set before the throw, or the wait below could not tell that the completion had
    // run.
    runCloudTask(&receiver, [] { return answered(200); }, [&](const CloudResponse&) {
        completed = true;
        throw std::runtime_error("completion failed");
    });
    EXPECT_TRUE(test::waitFor([&] { return completed; }));
}

TEST(CloudTask, AReceiverDestroyedMeanwhileGetsNothing)
{
    // The work waits at this gate until the receiver is gone, which fixes the order without
    // sleeping. A shared_future can be copied into the lambda; a plain std::future could only be
    // moved.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> workDone{false};
    bool completed = false;
    {
        // The receiver ends with this scope while the work still waits. Neither runCloudTask nor
        // the destructor may wait for the work, since the gate opens only afterwards and the test
        // would hang.
        QObject receiver;
        runCloudTask(
            &receiver,
            [opened, &workDone] {
                opened.wait();
                workDone = true;
                return answered(200);
            },
            [&](const CloudResponse&) { completed = true; });
    }
    gate.set_value();
    ASSERT_TRUE(test::waitFor([&] { return workDone.load(); }));
    // Lets a completion that was queued in spite of the missing receiver run now, so that the
    // check below can notice it.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(completed);
}

// A process that ends while its requests wait for answers the service holds: the shared test main
// ends them and the pool before the application goes, on either main.
class CloudTaskExit : public test::CloudServiceTest {};

TEST_F(CloudTaskExit, AProcessEndingWhileRequestsAreHeldEndsCleanly)
{
    // Short of the requests' own 30 s time-out: the end must not come from it.
    constexpr int kEndWithinMs = 25'000;
    const std::pair<const char*, const char*> probes[] = {{"core main", ORVANE_EXIT_PROBE_CORE},
                                                          {"GUI main", ORVANE_EXIT_PROBE_UI}};
    for (const auto& [name, program] : probes) {
        SCOPED_TRACE(name);
        service().reset();
        service().addFault(test::CloudFault::on("GET", "/api/v1/held/").heldAs("exit").times(-1));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANE_EXIT_PROBE_SERVICE", service().baseAddress());
        environment.insert("ORVANE_EXIT_PROBE_PATH", "/api/v1/held/");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QString::fromUtf8(program), {});
        ASSERT_TRUE(probe.waitForStarted(test::kTestHangGuardMs));
        // Both requests must be open before the process is told to end; otherwise it could finish
        // without having had anything to cancel.
        ASSERT_TRUE(service().waitForHeld("exit", 2)) << probe.readAll().toStdString();

        probe.write("\n");
        const bool ended = probe.waitForFinished(kEndWithinMs);
        // Read once and kept, because readAll() empties the buffer and several checks print the
        // same output.
        const std::string output = probe.readAll().toStdString();
        ASSERT_TRUE(ended) << output;
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << output;
        EXPECT_EQ(probe.exitCode(), 0) << output;
        // Exit code 0 alone would also fit a run in which no test was selected, so the summary
        // line of the one test is required too.
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        // Nothing was answered meanwhile.
        EXPECT_EQ(service().heldCount("exit"), 2);
        service().release("exit");
    }
}

} // namespace
} // namespace orvane
