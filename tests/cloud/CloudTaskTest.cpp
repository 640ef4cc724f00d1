// Background cloud tasks: answers arrive on the receiver's thread, never after the receiver is
// gone, and an exception of the work or of the completion goes no further.

#include "cloud/CloudTask.h"

#include "support/WaitFor.h"

#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>

namespace orvane {
namespace {

CloudResponse answered(int status)
{
    CloudResponse response;
    response.status = status;
    return response;
}

TEST(CloudTask, EscapingExceptionsBecomeFailedResponses)
{
    struct Case {
        const char* name;
        CloudWork work;
        int status;
        QString error;
    };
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
    ASSERT_TRUE(test::waitFor([&] { return received.has_value(); }));
    EXPECT_NE(workThread, QThread::currentThread());
    EXPECT_EQ(answerThread, QThread::currentThread());
    EXPECT_EQ(received->status, 0);
    EXPECT_EQ(received->error, "坏了");
    // The watcher goes once it has answered.
    EXPECT_TRUE(test::waitFor([&] { return receiver.children().isEmpty(); }));

    // A completion that throws ends there.
    bool completed = false;
    runCloudTask(&receiver, [] { return answered(200); }, [&](const CloudResponse&) {
        completed = true;
        throw std::runtime_error("completion failed");
    });
    EXPECT_TRUE(test::waitFor([&] { return completed; }));
}

TEST(CloudTask, AReceiverDestroyedMeanwhileGetsNothing)
{
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> workDone{false};
    bool completed = false;
    {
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
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(completed);
}

} // namespace
} // namespace orvane
