// Reading a paged list whole, within its limits, from the local test cloud service.

#include "cloud/workspace/CloudPagedFetch.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/ServerSeedsTeam.h"

#include <QJsonArray>
#include <QUrlQuery>

namespace orvane::test {
namespace {

// Runs fetchAllPages() against the local test service and judges it both by the response and by
// the requests the service logged. Lists come from share groups seeded in the server or from a
// route the test adds. Where a test resets the service, it signs in again and puts its list in
// place before fetching, and its request counts then start from zero. A fetch yields either one
// merged results array or an error without any records.
class PagedFetch : public CloudServiceTest {
protected:
    void SetUp() override
    {
        // An override replaces the base version, so it has to be called by hand, before the client
        // is made and signed in.
        CloudServiceTest::SetUp();
        client_ = makeClient();
        viewer_ = signIn(*client_);
    }

    // `count` share groups named by their number, answered `pageSize` at a time by a route of the
    // test: the server's pages are of one size.
    static void storeGroups(int count, int pageSize)
    {
        // Ids start at 1 and names at 0, so the group with id 1 is named "0".
        QJsonArray groups;
        for (int i = 0; i < count; ++i)
            groups.append(QJsonObject{{"id", i + 1}, {"name", QString::number(i)}});
        servePagedList(service(), "/api/v1/groups/", groups, pageSize);
    }

    // The path has to match whole; the queries come back in the order the service logged them, so
    // a comparison checks the page order too.
    static QStringList sentQueries(const QString& path)
    {
        QStringList queries;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.path == path)
                queries.push_back(request.query);
        }
        return queries;
    }

    std::unique_ptr<CloudClient> client_;
    qint64 viewer_ = 0;
};

TEST_F(PagedFetch, ReadsEveryPageInServerOrder)
{
    // The server's own groups, in its pages of 20: three pages.
    for (int i = 0; i < 45; ++i)
        addShareGroup(service().server(), viewer_, QString::number(i));
    const CloudResponse all = fetchAllPages(*client_, "/api/v1/groups/");
    ASSERT_TRUE(all.isSuccess()) << all.error.toStdString();
    EXPECT_EQ(all.status, 200);
    // Only the merged array is passed on; paging fields such as next are dropped.
    EXPECT_EQ(all.data.keys(), QStringList{"results"});
    const QJsonArray results = all.data.value("results").toArray();
    ASSERT_EQ(results.size(), 45);
    for (int i = 0; i < 45; ++i)
        EXPECT_EQ(results.at(i).toObject().value("name").toString(), QString::number(i));
    // The pages hold 20, 20 and 5 groups, and no fourth request follows the last one.
    EXPECT_EQ(sentQueries("/api/v1/groups/"), (QStringList{"page=1", "page=2", "page=3"}));

    ASSERT_TRUE(fetchAllPages(*client_, "/api/v1/team/?managers=1").isSuccess());
    // A path that already has a query gets the page number appended to it.
    EXPECT_EQ(sentQueries("/api/v1/team/"), QStringList{"managers=1&page=1"});

    // An empty list is a success with an empty array: a new account has no groups.
    signIn(*client_);
    const CloudResponse none = fetchAllPages(*client_, "/api/v1/groups/");
    ASSERT_TRUE(none.isSuccess());
    // toArray() gives an empty array for a missing value as well, so the type is checked first.
    EXPECT_TRUE(none.data.value("results").isArray());
    EXPECT_TRUE(none.data.value("results").toArray().isEmpty());
}

TEST_F(PagedFetch, StopsAtItsLimitsAndAtTheFirstFailure)
{
    struct Case {
        const char* name;
        int groups;
        int pageSize;
        int requests;
        QString error;
        int records;
    };
    // 10,000 records at 100 a page take exactly 100 requests. With 10,100 the limit is passed only
    // on page 101, so that request is still sent. In the last case 334 pages bring just 334
    // records, so the page limit ends the fetch and not the record limit.
    const Case cases[] = {
        {"10,000 records pass", 10'000, 100, 100, {}, 10'000},
        {"the 10,001st record fails", 10'100, 100, 101, "结果过多，请先缩小范围。", 0},
        {"at most 334 pages", 400, 1, 334, "分页结果超过限制。", 0},
    };
    for (const Case& c : cases) {
        service().reset();
        signIn(*client_);
        storeGroups(c.groups, c.pageSize);
        const CloudResponse result = fetchAllPages(*client_, "/api/v1/groups/");
        EXPECT_EQ(countRequests("/api/v1/groups/"), c.requests) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        // Status 0 marks a failure the fetch found itself, and the records already read are not
        // handed out with it.
        EXPECT_EQ(result.status, c.error.isEmpty() ? 200 : 0) << c.name;
        EXPECT_EQ(result.data.value("results").toArray().size(), c.records) << c.name;
    }
}

TEST_F(PagedFetch, AMalformedOrFailingPageEndsTheFetch)
{
    // Records promised but none given.
    service().addRoute({"GET", "/api/v1/groups/", CloudRouteAccess::SignedIn,
                        [](CloudServiceState&, const CloudRouteCall&) {
                            // The next value promises more although the page is empty, and the
                            // fetch must not follow it: a single request is expected.
                            return CloudServiceReply::json(200, QJsonObject{{"results", QJsonArray()}, {"next", "x"}});
                        }});
    const CloudResponse invalid = fetchAllPages(*client_, "/api/v1/groups/");
    EXPECT_EQ(invalid.status, 0);
    EXPECT_EQ(invalid.error, "服务分页结果无效。");
    EXPECT_TRUE(invalid.data.isEmpty());
    EXPECT_EQ(countRequests("/api/v1/groups/"), 1);

    // The third page fails: its own reply reaches the caller, the first two pages are lost.
    service().reset();
    signIn(*client_);
    service().addRoute({"GET", "/api/v1/groups/", CloudRouteAccess::SignedIn,
                        [](CloudServiceState&, const CloudRouteCall& call) {
                            if (QUrlQuery(call.request.query).queryItemValue("page") == "3")
                                return CloudServiceReply::error(500, "页面坏了", "broken");
                            // Every page but the third holds one record and promises more, so the
                            // fetch is bound to reach the failing one.
                            return CloudServiceReply::json(
                                200, QJsonObject{{"results", QJsonArray{QJsonObject{{"id", 1}}}}, {"next", "more"}});
                        }});
    const CloudResponse failed = fetchAllPages(*client_, "/api/v1/groups/");
    // The service's own status comes through here, unlike the 0 for a malformed page.
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(failed.error.contains("页面坏了")) << failed.error.toStdString();
    EXPECT_FALSE(failed.data.contains("results"));
    EXPECT_EQ(countRequests("/api/v1/groups/"), 3);
}

} // namespace
} // namespace orvane::test
