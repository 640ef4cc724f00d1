// The online-permission filter: normalising, filtering presence records and whole replies,
// also as the request of the signed-in account applies it.

#include "support/cloud/CloudServiceFixture.h"

#include "cloud/OnlinePermissions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

namespace orvane::test {
namespace {

// Checks how permission objects are normalised and how presence data is cut down to what the
// viewer and the record both allow. The first tests call the filter functions directly on JSON
// written as text; the last one signs a client in to the test service and checks that its replies
// went through the same filter. json() parses those texts, and results are compared as
// QJsonObject, so the order of keys does not matter. A text that is not an object fails the test
// but still yields an empty object, so the run goes on.
QJsonObject json(const char* text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

// Has every flag on, but as the first normalising case shows, "guests" does not survive in the
// "team" scope.
const char* const kAllFlags = R"({"scope":"team","members":true,"guests":true,"pc":true,"mobile":true,"geo":true,"sessions":true})";

// A record of every kind of field, with the given permissions.
QJsonObject fullRecord(const QJsonObject& permissions)
{
    // Values differ enough to show which field went missing. The three software entries cover a
    // desktop client, a phone client and a name that differs from the desktop one only in case.
    QJsonObject record = json(R"({
        "scope":"team","scope_label":"团队","updated_at":"t","offline_after_seconds":90,
        "online":3,"online_label":"在线","last_seen_at":"t","total":5,"offline":2,"member_online":3,
        "guest_online":1,"guests_included":true,
        "pc_open":2,"pc_online":2,"pc_closed":0,"qt_runtime_online":1,
        "mobile_open":1,"mobile_online":1,"mobile_closed":0,"mobile_runtime_online":1,
        "geo":{"city":"杭州"},
        "software":[
          {"client":"orvane-qt","name":"桌面","state":"open","state_label":"打开","device_type":"pc","device_label":"A",
           "active_devices":1,"platform":"linux","app_version":"6","last_report_at":"t","extra":1},
          {"client":"tavimo","name":"手机","state":"open","device_type":"phone"},
          {"client":"Orvane-qt","name":"大小写不同"}],
        "sessions":[{"id":1}],
        "unknown":"dropped"})");
    // Inserted even when empty, so a caller passing {} gets a record whose "permissions" key
    // exists but grants nothing.
    record.insert("permissions", permissions);
    return record;
}

TEST(OnlinePermissions, Normalising)
{
    struct Case {
        const char* given;
        const char* normalized;
    };
    // Missing flags become false, and so do values that are not booleans ("yes", 1). In the first
    // case "guests" falls in the team scope and "sessions" falls with both "pc" and "mobile" off;
    // the platform case keeps both. A scope that is unknown, differs in case, is not a string or
    // is missing empties the whole object.
    const Case cases[] = {
        {R"({"scope":"team","guests":true,"pc":false,"mobile":false,"sessions":true})",
         R"({"scope":"team","members":false,"guests":false,"pc":false,"mobile":false,"geo":false,"sessions":false})"},
        {R"({"scope":"platform","guests":true,"mobile":true,"sessions":true,"geo":"yes","members":1})",
         R"({"scope":"platform","members":false,"guests":true,"pc":false,"mobile":true,"geo":false,"sessions":true})"},
        {R"({"scope":"self","pc":true})",
         R"({"scope":"self","members":false,"guests":false,"pc":true,"mobile":false,"geo":false,"sessions":false})"},
        {R"({"scope":"Team","pc":true})", "{}"},
        {R"({"scope":1,"pc":true})", "{}"},
        {R"({"pc":true})", "{}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizeOnlinePermissions(json(c.given)), json(c.normalized)) << c.given;
}

TEST(OnlinePermissions, RecordsShowWhatBothSidesAllow)
{
    // Only "pc" on the record's side: desktop fields and desktop entries without session fields.
    const QJsonObject pcOnly = parsePresenceReply(fullRecord(json(R"({"scope":"team","pc":true})")), json(kAllFlags));
    // Online counts need flags this record lacks, so they are gone. "tavimo" needs "mobile", and
    // "Orvane-qt" is dropped because client names are matched with case.
    EXPECT_EQ(pcOnly, json(R"({
        "permissions":{"scope":"team","members":false,"guests":false,"pc":true,"mobile":false,"geo":false,"sessions":false},
        "scope":"team","scope_label":"团队","updated_at":"t","offline_after_seconds":90,
        "pc_open":2,"pc_online":2,"pc_closed":0,"qt_runtime_online":1,
        "software":[{"client":"orvane-qt","name":"桌面","state":"open","state_label":"打开"}]})"));

    // Everything on both sides of the platform scope: every listed key, values unchanged.
    const QJsonObject platform = json(R"({"scope":"platform","members":true,"guests":true,"pc":true,"mobile":true,"geo":true,"sessions":true})");
    // The platform scope is used because "guests" stays on there, so guest fields can come
    // through.
    const QJsonObject all = parsePresenceReply(fullRecord(platform), platform);
    // The expectation is the input minus what must go: "unknown", the "extra" key and the third
    // software entry. A field added to fullRecord() is therefore expected to survive here unless
    // it is removed below.
    QJsonObject expected = fullRecord(platform);
    expected.remove("unknown");
    QJsonArray software = expected.value("software").toArray();
    QJsonObject desktop = software[0].toObject();
    desktop.remove("extra");
    expected.insert("software", QJsonArray{desktop, software[1]});
    EXPECT_EQ(all, expected);

    // No match: another scope, no flags in common, unknown or missing permissions.
    EXPECT_TRUE(parsePresenceReply(fullRecord(json(kAllFlags)), platform).isEmpty());
    // The scopes match, but one side allows "pc" and the other "mobile", so nothing is left in
    // common.
    EXPECT_TRUE(parsePresenceReply(fullRecord(json(R"({"scope":"team","pc":true})")), json(R"({"scope":"team","mobile":true})")).isEmpty());
    EXPECT_TRUE(parsePresenceReply(fullRecord({}), json(kAllFlags)).isEmpty());
    EXPECT_TRUE(parsePresenceReply(fullRecord(json(kAllFlags)), {}).isEmpty());
}

TEST(OnlinePermissions, RepliesLoseRegistrationAndFilterTheirRecords)
{
    const QJsonObject viewer = json(R"({"scope":"team","members":true})");
    // Covers the places a record can sit: under "presence" at the top, under "presence" in a
    // result, and as a result itself. The third result has permissions too, but its username keeps
    // it from being taken for a record, so its "geo" stays.
    const QJsonObject reply = json(R"({
        "registration":{"ip":"x"},
        "presence":{"permissions":{"scope":"team","members":true,"geo":true},"online":1,"geo":"g"},
        "count":3,
        "results":[
          {"username":"a","registration":{"ip":"y"},"presence":{"permissions":{"scope":"team","members":true},"online":2,"pc_open":1}},
          {"user_id":7,"permissions":{"scope":"team","members":true},"online":4,"geo":"g","registration":{}},
          {"user_id":8,"username":"b","permissions":{"scope":"team","members":true},"geo":"kept"},
          7, "text", null, [1], true]})");
    const QJsonObject filtered = applyOnlinePermissions(reply, viewer);
    // Filtered records carry permissions in the normalised form with all seven keys. The top
    // record offers "geo", but the viewer lacks it, so it is false here.
    const QJsonObject members = json(R"({"scope":"team","members":true,"guests":false,"pc":false,"mobile":false,"geo":false,"sessions":false})");
    QJsonObject expected = json(R"({
        "presence":{"online":1},
        "count":3,
        "results":[
          {"username":"a","presence":{"online":2}},
          {"user_id":7,"online":4},
          {"user_id":8,"username":"b","permissions":{"scope":"team","members":true},"geo":"kept"},
          7, "text", null, [1], true]})");
    // Elements that are not objects stay exactly as they were.
    QJsonObject presence = expected.value("presence").toObject();
    // toObject() and toArray() return copies, so each changed level has to be put back into the
    // one above it.
    presence.insert("permissions", members);
    expected.insert("presence", presence);
    QJsonArray results = expected.value("results").toArray();
    QJsonObject first = results[0].toObject();
    QJsonObject firstPresence = first.value("presence").toObject();
    firstPresence.insert("permissions", members);
    first.insert("presence", firstPresence);
    results[0] = first;
    QJsonObject second = results[1].toObject();
    second.insert("permissions", members);
    results[1] = second;
    expected.insert("results", results);
    EXPECT_EQ(filtered, expected);

    // With "geo" the registration data stays.
    const QJsonObject withGeo = applyOnlinePermissions(reply, json(R"({"scope":"team","geo":true})"));
    // The viewer's "geo" alone decides: the records in this reply that belong to results do not
    // grant it, yet their registration data stays too.
    EXPECT_EQ(withGeo.value("registration"), reply.value("registration"));
    EXPECT_EQ(withGeo.value("results").toArray()[0].toObject().value("registration"), (QJsonObject{{"ip", "y"}}));

    // A reply that is itself a presence record is filtered as one.
    EXPECT_EQ(applyOnlinePermissions(fullRecord(json(kAllFlags)), json(R"({"scope":"team","pc":true})")).value("pc_open"), 2);
    // A viewer without permissions gets nothing, whatever the record grants.
    EXPECT_TRUE(applyOnlinePermissions(fullRecord(json(kAllFlags)), {}).isEmpty());
}

using OnlinePermissionsOnline = CloudServiceTest;

TEST_F(OnlinePermissionsOnline, EveryReplyOfTheAccountIsFiltered)
{
    const auto client = makeClient();
    // Connected before signing in, because the one change counted below is the one that signing in
    // causes.
    QSignalSpy permissionChanges(client.get(), &CloudClient::onlinePermissionsChanged);
    signIn(*client, json(R"({"scope":"team","pc":true})"));
    EXPECT_EQ(permissionChanges.count(), 1);
    EXPECT_EQ(client->account().onlinePermissions.value("pc"), true);
    // The service's record holds more than the account may see.
    const QByteArray record = R"({"permissions":{"scope":"team","pc":true},"online":2,"pc_open":1,"geo":"g",
        "software":[{"client":"orvane-qt","name":"桌面","device_type":"pc"},{"client":"tavimo","name":"手机"}]})";
    // The rule answers in place of the service's route, so the client receives the record
    // unfiltered and has to cut it itself.
    service().addFault(CloudFault::on("GET", "/api/v1/auth/presence/").answer(200, record));
    const CloudResponse own = client->request("GET", "/api/v1/auth/presence/");
    ASSERT_TRUE(own.isSuccess()) << own.error.toStdString();
    // Ties the client to the shared filter; the checks after it name concrete fields, so an error
    // within the filter itself would also show.
    EXPECT_EQ(own.data, applyOnlinePermissions(json(record.constData()), json(R"({"scope":"team","pc":true})")));
    EXPECT_EQ(own.data.value("pc_open"), 1);
    EXPECT_FALSE(own.data.contains("online"));
    EXPECT_FALSE(own.data.contains("geo"));
    EXPECT_EQ(own.data.value("software").toArray(), (QJsonArray{QJsonObject{{"client", "orvane-qt"}, {"name", "桌面"}}}));

    // An array answer: its plain values arrive unchanged, its records lose what is not allowed.
    service().addFault(CloudFault::on("GET", "/api/v1/list/").answer(200, R"([1,"two",null,{"username":"u","registration":"r"}])"));
    const CloudResponse list = client->request("GET", "/api/v1/list/");
    // The client wraps an array answer in an object under "results". The registration goes because
    // the account has no "geo".
    EXPECT_EQ(list.data, json(R"({"results":[1,"two",null,{"username":"u"}]})"));
}

} // namespace
} // namespace orvane::test
