// The interop request machine against the local test cloud service: the bound of 24, the drop of
// stale answers, exceptions in the worker, and the failure rules every caller applies.

#include "interconnect/InterconnectController.h"

#include "InterconnectTestAccess.h"
#include "support/PoolBlocker.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudServiceRoutes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

using Access = InterconnectControllerTestAccess;

// Counts the state fetches that the failure rules ask for.
class CountingController : public InterconnectController {
public:
    using InterconnectController::InterconnectController;
    // The override sends nothing, so a test can tell how often a fetch was asked for, and no
    // fetched state arrives later to change what it is checking.
    void fetchState() override { ++fetches; }
    int fetches = 0;
};

class InterconnectRequests : public test::CloudServiceTest {
protected:
    // Signs in before handing the client over, so its account id and session exist by the time a
    // controller or a job reads them.
    std::shared_ptr<CloudClient> signedInClient()
    {
        std::shared_ptr<CloudClient> client = makeClient();
        signIn(*client);
        return client;
    }
};

TEST_F(InterconnectRequests, APathBelowTheInteropRootReachesTheServiceSignedIn)
{
    const std::shared_ptr<CloudClient> client = signedInClient();
    // The route sends back the path, body and account it received, so the test compares what
    // reached the service and not what the controller believes it sent. The caller's "echo/" must
    // arrive as "/api/v1/interop/echo/".
    service().addRoute({"POST", QStringLiteral("/api/v1/interop/echo/"), test::CloudRouteAccess::SignedIn,
                        [](test::CloudServiceState&, const test::CloudRouteCall& call) {
                            return test::CloudServiceReply::json(
                                200, QJsonObject{{QStringLiteral("path"), call.request.path},
                                                 {QStringLiteral("body"), test::requestJson(call.request)},
                                                 {QStringLiteral("user_id"), call.userId}});
                        }});
    InterconnectController controller(client);
    // An empty optional means the completion has not run yet, which keeps a missing answer apart
    // from an answer with status 0.
    std::optional<CloudResponse> answer;
    controller.request("POST", QStringLiteral("echo/"), QJsonObject{{QStringLiteral("n"), 1}},
                       [&](const CloudResponse& response) { answer = response; });
    // A job takes its slot before request returns. The slot is free again once the completion has
    // run, as the check for 0 below shows.
    EXPECT_EQ(controller.requestsInFlight(), 1);
    ASSERT_TRUE(test::waitFor([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->isSuccess()) << answer->error.toStdString();
    EXPECT_EQ(answer->data.value(QLatin1String("path")).toString(), "/api/v1/interop/echo/");
    EXPECT_EQ(answer->data.value(QLatin1String("body")).toObject().value(QLatin1String("n")).toInt(), 1);
    // Read as a 64-bit integer because account ids are qint64; toInt would fall back to 0 for an
    // id beyond 32 bits.
    EXPECT_EQ(answer->data.value(QLatin1String("user_id")).toInteger(), client->accountId());
    EXPECT_EQ(controller.requestsInFlight(), 0);

    // The LAN channel's entry is the same machine; a service fault arrives as it was answered.
    service().addFault(test::CloudFault::on("GET", QStringLiteral("/api/v1/interop/connections/*"))
                           .answer(503, R"({"detail":"busy"})"));
    // Without this the next wait would be satisfied at once by the answer to the first request.
    answer.reset();
    controller.requestFunction()("GET", connectionPath(QStringLiteral("c")) + QStringLiteral("transport/"), {},
                                 [&](const CloudResponse& response) { answer = response; });
    ASSERT_TRUE(test::waitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->status, 503);
    EXPECT_TRUE(isRetryableStatus(answer->status));
    // 503 counts as retryable, yet the service saw a single request: the machine reports the
    // status and leaves repeating the request to its caller.
    EXPECT_EQ(countRequests(QStringLiteral("/api/v1/interop/connections/c/transport/")), 1);
}

TEST_F(InterconnectRequests, TheTwentyFifthIsRefusedAtOnceAndASignOutDropsTheRest)
{
    const std::shared_ptr<CloudClient> client = signedInClient();
    InterconnectController controller(client);
    // Stays at 0 to the end: the refused request reports to its own lambda, and the 24 accepted
    // ones are dropped after the sign-out.
    int completions = 0;
    {
        test::PoolBlocker pool; // the jobs wait in the queue, in flight but not answered
        // Fills the machine exactly to its bound. None of these jobs can finish while the pool is
        // blocked, so the next request is certain to meet a full machine.
        for (int i = 0; i < InterconnectController::kMaxRequestsInFlight; ++i)
            controller.request("GET", QStringLiteral("endpoints/"), {}, [&](const CloudResponse&) { ++completions; });
        EXPECT_EQ(controller.requestsInFlight(), 24);

        std::optional<CloudResponse> refused;
        controller.request("GET", QStringLiteral("endpoints/"), {}, [&](const CloudResponse& r) { refused = r; });
        ASSERT_TRUE(refused.has_value()); // before request returned
        EXPECT_EQ(refused->status, 429);
        EXPECT_EQ(refused->error, "请求处理中，请稍候。");
        EXPECT_TRUE(refused->data.isEmpty());
        EXPECT_TRUE(isRetryableStatus(refused->status));
        // The refused request never took a slot. Had it been counted, this would read 25.
        EXPECT_EQ(controller.requestsInFlight(), 24);

        // The sign-out has to come while the jobs are still queued. Leaving the scope then frees
        // the pool, and they run for a session that is already over.
        client->logout();
    }
    // Waits on the count because no completion will announce the end. A dropped answer must still
    // give back its slot, or 24 of them would block the machine for good.
    ASSERT_TRUE(test::waitFor([&] { return controller.requestsInFlight() == 0; }));
    EXPECT_EQ(completions, 0);
}

TEST_F(InterconnectRequests, AResetDropsAnswersOfTheEarlierGeneration)
{
    CountingController controller(signedInClient());
    QSignalSpy changes(&controller, &InterconnectController::changed);
    // Shared by both requests: it must stay false through the first, so that a true at the end can
    // only come from the second.
    bool completed = false;
    {
        test::PoolBlocker pool;
        controller.request("GET", QStringLiteral("endpoints/"), {}, [&](const CloudResponse&) { completed = true; });
        // Called while the job is held in the queue, so the request certainly belongs to the
        // generation before the reset and its answer to the time after it.
        controller.reset();
    }
    // The reset announces itself once and before it returns; nothing has been waited for up to
    // here.
    EXPECT_EQ(changes.count(), 1);
    // The reset does not zero the count by forgetting the job; waiting here lets the old job come
    // home before its missing completion is checked.
    ASSERT_TRUE(test::waitFor([&] { return controller.requestsInFlight() == 0; }));
    EXPECT_FALSE(completed);

    // The new generation is answered.
    controller.request("GET", QStringLiteral("endpoints/"), {}, [&](const CloudResponse&) { completed = true; });
    EXPECT_TRUE(test::waitFor([&] { return completed; }));
}

TEST_F(InterconnectRequests, AThrowingCallCompletesWithItsText)
{
    // Declared before the machine, so it is destroyed after it.
    QObject owner;
    const std::shared_ptr<CloudClient> client = signedInClient();
    // Built without a controller in order to replace the function that runs a job. The generation
    // is a constant 0, so neither answer can be dropped as stale.
    InteropRequestMachine machine(&owner, client, 8, [] { return quint64{0}; },
                                  [](const InteropRequestJob& job) -> CloudResponse {
                                      // One path throws and the rest go through the real job
                                      // function, so the second request shows that the machine
                                      // still works beside a failed job.
                                      if (job.path == QLatin1String("throw/"))
                                          throw std::runtime_error("x");
                                      return runInteropRequestJob(job);
                                  });
    std::vector<CloudResponse> answers;
    machine.request("POST", QStringLiteral("throw/"), {}, [&](const CloudResponse& r) { answers.push_back(r); });
    machine.request("GET", QStringLiteral("capabilities/"), {}, [&](const CloudResponse& r) { answers.push_back(r); });
    ASSERT_TRUE(test::waitFor([&] { return answers.size() == 2; }));
    // The two jobs may finish in either order, so they are told apart by status: 0 marks the
    // thrown one, which never got an HTTP answer.
    const auto thrown = answers[0].status == 0 ? answers[0] : answers[1];
    const auto answered = answers[0].status == 0 ? answers[1] : answers[0];
    EXPECT_EQ(thrown.status, 0);
    EXPECT_EQ(thrown.error, "x");
    EXPECT_TRUE(answered.isSuccess()) << answered.error.toStdString();
    // A throwing job gives back its slot like an answered one.
    EXPECT_EQ(machine.requestsInFlight(), 0);
}

TEST_F(InterconnectRequests, FailureRulesResetClearTheEditorOrTheDevicesAndSetTheText)
{
    const QJsonArray someDevices{QJsonObject{{QStringLiteral("id"), QStringLiteral("d")}}};
    // One row gives an answer and the effects it must have. A reset implies the other two effects;
    // without a reset the editor role and the device list are cleared independently of each other.
    struct Case {
        const char* name;
        int status;
        QJsonObject data;
        QString error;
        bool reset;
        bool editorCleared;
        bool devicesEmptied;
        QString text;
    };
    const auto code = [](const char* value) { return QJsonObject{{QStringLiteral("code"), QString::fromUtf8(value)}}; };
    // Rows with a reset show a fixed text and ignore the answer's own, so 401 does not show
    // "请先登录。". Otherwise the error text is used, less a leading code: "busy 忙（HTTP 409）" becomes
    // "忙（HTTP 409）", while "busy（HTTP 409）" stays whole because no message would be left. With an
    // empty error text a string in detail is taken, and failing that the general text, as for the
    // number 7.
    const Case cases[] = {
        {"401", 401, {}, QStringLiteral("请先登录。"), true, true, true, QStringLiteral("登录或互连权限已失效。")},
        {"403 interop_forbidden", 403, code("interop_forbidden"), QStringLiteral("x"), true, true, true,
         QStringLiteral("登录或互连权限已失效。")},
        {"403 not_editor", 403, code("not_editor"), QStringLiteral("不是编辑端（HTTP 403）"), false, true, false,
         QStringLiteral("不是编辑端（HTTP 403）")},
        {"403 control_not_consented", 403, code("control_not_consented"), {}, false, false, true,
         QStringLiteral("互连请求失败。")},
        {"403 other code", 403, code("other"), QStringLiteral("禁止（HTTP 403）"), false, false, false,
         QStringLiteral("禁止（HTTP 403）")},
        // The error text starts with the service's code; the user reads the message only.
        {"code before the message", 409,
         QJsonObject{{QStringLiteral("code"), QStringLiteral("busy")}, {QStringLiteral("detail"), QStringLiteral("忙")}},
         QStringLiteral("busy 忙（HTTP 409）"), false, false, false, QStringLiteral("忙（HTTP 409）")},
        {"nothing but the code", 409, code("busy"), QStringLiteral("busy（HTTP 409）"), false, false, false,
         QStringLiteral("busy（HTTP 409）")},
        {"detail", 500, QJsonObject{{QStringLiteral("detail"), QStringLiteral("坏了")}}, {}, false, false, false,
         QStringLiteral("坏了")},
        {"detail not a text", 500, QJsonObject{{QStringLiteral("detail"), 7}}, {}, false, false, false,
         QStringLiteral("互连请求失败。")},
    };
    for (const Case& c : cases) {
        // A fresh controller for each row keeps one row's reset out of the next. The client is not
        // signed in, since the answer is built by hand.
        CountingController controller(makeClient());
        // Endpoint, devices and editor role are all filled in first; a rule that clears one of
        // them could not be seen on an empty controller.
        Access::setEndpoint(controller, QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        Access::setDevices(controller, someDevices);
        Access::setEditor(controller);
        const quint64 generation = controller.generation();
        // The spies start after the setup, so signals from filling in the state are not counted.
        QSignalSpy changes(&controller, &InterconnectController::changed);
        QSignalSpy texts(&controller, &InterconnectController::statusChanged);

        CloudResponse response;
        response.status = c.status;
        response.data = c.data;
        response.error = c.error;
        controller.reportRequestError(response);

        EXPECT_EQ(controller.generation() != generation, c.reset) << c.name;
        EXPECT_EQ(controller.endpointId().isEmpty(), c.reset) << c.name;
        // Clearing the editor takes away three things together: the active role, the belief that
        // the state is current, and a publication still waiting to go out.
        EXPECT_EQ(!controller.isEditorActive() && !controller.isStateCurrent() && !Access::isPublishPending(controller),
                  c.editorCleared)
            << c.name;
        // Losing the role alone asks for the state once, to learn who edits now. A reset clears
        // the role too but fetches nothing, so of these rows only not_editor expects 1.
        EXPECT_EQ(controller.fetches, c.editorCleared && !c.reset ? 1 : 0) << c.name;
        EXPECT_EQ(controller.devices().isEmpty(), c.devicesEmptied) << c.name;
        // A reset that also empties the devices still signals once, as with 401. Losing just the
        // editor role does not signal here.
        EXPECT_EQ(changes.count(), c.reset || c.devicesEmptied ? 1 : 0) << c.name;
        EXPECT_EQ(controller.statusText(), c.text) << c.name;
        // Stops the test if the signal is missing, because the next check reads its first entry.
        ASSERT_EQ(texts.count(), 1) << c.name;
        EXPECT_EQ(texts.at(0).at(0).toString(), c.text) << c.name;
    }
}

TEST_F(InterconnectRequests, AListingReadBeforeThisSidesCloseDoesNotOpenTheConnectionAgain)
{
    const QString own = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    const QString peer = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    const QString id = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
    // Only the status differs between the listings. The peer is source and editor, and usable
    // stays true even when closed, so the status alone tells that the connection has ended.
    const auto connection = [&](const char* status) {
        return QJsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("status"), QString::fromUtf8(status)},
                           {QStringLiteral("source_endpoint_id"), peer},
                           {QStringLiteral("target_endpoint_id"), own},
                           {QStringLiteral("editor_endpoint_id"), peer},
                           {QStringLiteral("scopes"), QJsonArray{QStringLiteral("sync"), QStringLiteral("message")}},
                           {QStringLiteral("usable"), true}};
    };
    const QString ended = QStringLiteral("你已断开连接，已换回你自己的作品。");
    InterconnectController controller(makeClient());
    Access::setEndpoint(controller, own);
    Access::setConnected(controller, QJsonArray{connection("active")}, id);
    // Set up before the close, so the one text counted at the end is the one the close itself
    // produces.
    QSignalSpy texts(&controller, &InterconnectController::statusChanged);

    Access::closedByThisSide(controller, id);
    ASSERT_EQ(controller.statusText(), ended);
    // A refresh asked for before the close was committed answers after it, still listing it open;
    // a view then takes up the first open connection with its peer, as the conversation pane does.
    Access::takeListing(controller, QJsonArray{connection("active")});
    // The listing just taken said active, but the controller remembers which id this side closed
    // and shows it as closed.
    for (const QJsonValue& value : controller.connections()) {
        EXPECT_EQ(value.toObject().value(QStringLiteral("status")).toString(), QStringLiteral("closed"));
        // Plays the view's part: if a stale active entry got through, selecting it would make the
        // connection current again and the check below would catch it.
        if (value.toObject().value(QStringLiteral("status")).toString() == QStringLiteral("active"))
            controller.selectConnection(id);
    }
    EXPECT_TRUE(controller.currentConnection().isEmpty());
    // The listing that has the close says nothing new about who ended it.
    Access::takeListing(controller, QJsonArray{connection("closed")});
    EXPECT_EQ(controller.statusText(), ended);
    // Still one: neither the stale listing nor the one with the close set a text again, so the
    // user keeps reading that they ended it themselves.
    EXPECT_EQ(texts.count(), 1);
}

TEST(InteropRequest, RetryableStatuses)
{
    // 0 stands for no HTTP answer at all. The values 500 and 599 mark the ends of the server error
    // range, which counts as a whole.
    for (const int status : {0, 408, 425, 429, 500, 502, 503, 599})
        EXPECT_TRUE(isRetryableStatus(status)) << status;
    // Includes the neighbours of the accepted values: 409 and 410 follow 408, and 499 lies just
    // below 500.
    for (const int status : {200, 400, 401, 403, 404, 409, 410, 499})
        EXPECT_FALSE(isRetryableStatus(status)) << status;
}

TEST(InteropRequest, OnlyLowerCaseHyphenatedNonNullUuidsAreCanonical)
{
    const QString canonical = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(isCanonicalUuid(canonical));
    // QUuid's own parser accepts upper case and braces, so parsing alone would not be enough. The
    // rule is on the exact text, because these ids are compared as strings and placed in paths.
    for (const QString& text :
         {canonical.toUpper(), QStringLiteral("{") + canonical + QStringLiteral("}"), QStringLiteral(" ") + canonical,
          canonical + QStringLiteral(" "), QStringLiteral("00000000-0000-0000-0000-000000000000"),
          QString(canonical).remove(QLatin1Char('-')), QString(), QStringLiteral("endpoint")})
        EXPECT_FALSE(isCanonicalUuid(text)) << text.toStdString();
    EXPECT_TRUE(isCanonicalUuid(newCanonicalUuid()));
    // The path ends with a slash, so callers append the next part directly, such as "transport/".
    EXPECT_EQ(connectionPath(canonical), QStringLiteral("connections/") + canonical + QStringLiteral("/"));
}

// What this side published stays its work while a publication waits only to reach a new channel,
// to be sent again or to take its workspace over: the editor handed back that work as it published
// it is not asked about changes it never made. A change of the document ends it.
TEST(InterconnectController, PublishedWorkLastsUntilTheDocumentChanges)
{
    const QString workspace = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    const QJsonObject published{{QStringLiteral("workspace_id"), workspace},
                                {QStringLiteral("document"), QJsonObject{{QStringLiteral("project"), 7}}}};
    // No client is needed, as these steps work on the controller's own state.
    InterconnectController controller(nullptr);
    Access::setPublished(controller, published);
    EXPECT_EQ(controller.publishedWork(), published);
    Access::setPublicationWaiting(controller);
    EXPECT_EQ(controller.publishedWork(), published) << "a publication waiting with the same work";
    // The same id as workspace_id in the published work, so the work still belongs to the
    // workspace being edited.
    controller.takeOverWorkspace(workspace);
    EXPECT_EQ(controller.publishedWork(), published) << "its own workspace taken over";
    controller.onDocumentChanged();
    EXPECT_TRUE(controller.publishedWork().isEmpty()) << "the document changed since";

    // A second controller, because the first has already lost its published work.
    InterconnectController other(nullptr);
    Access::setPublished(other, published);
    other.takeOverWorkspace(QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    EXPECT_TRUE(other.publishedWork().isEmpty()) << "another workspace taken over";
}

TEST(InteropRequest, CommandFieldsNameThisEndpointAndANewCommand)
{
    InterconnectController controller(nullptr);
    const QString endpoint = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    Access::setEndpoint(controller, endpoint);
    const QJsonObject first = controller.makeCommandFields();
    const QJsonObject second = controller.makeCommandFields();
    // QJsonObject returns its keys sorted, so the order here is alphabetical. The exact list also
    // shows that no further field is sent.
    EXPECT_EQ(first.keys(), (QStringList{QStringLiteral("command_id"), QStringLiteral("endpoint_id")}));
    EXPECT_EQ(first.value(QLatin1String("endpoint_id")).toString(), endpoint);
    EXPECT_TRUE(isCanonicalUuid(first.value(QLatin1String("command_id")).toString()));
    // Every call makes a new command id, so a caller that repeats the same command has to keep
    // these fields and not ask for new ones.
    EXPECT_NE(first.value(QLatin1String("command_id")), second.value(QLatin1String("command_id")));
}

} // namespace
} // namespace orvane
