/*
 * Fills a test cloud service with a small world: two accounts, two boards, four works, a
 * friendship, a team and a community shop. Most of it goes into the store behind service.server()
 * through the seed helpers, while the dashboard route is added to the service itself. The accounts
 * come first, because later rows use the ids addUser() returns, and the boards come before the
 * works placed on them. The dashboard reply is built from a list gathered while the owner's works
 * are stored. Chinese labels pass through one `text` helper, which can pick an ASCII wording
 * instead.
 */
#include "support/cloud/TestCloudSeeds.h"

#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/ServerSeedsWorkspace.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "support/cloud/ServerSeedsSocial.h"
#include "support/cloud/ServerSeedsStatus.h"
#include "support/cloud/ServerSeedsAssets.h"
#include "support/cloud/TestCloudService.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonObject>

#include <stdexcept>

namespace orvane::test {

namespace {

// Two 32 x 24 covers in plain colours.
const QByteArray kBlueCover = QByteArray::fromRawData(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x20\x00\x00\x00\x18\x08\x02\x00"
    "\x00\x00\x14\x31\x68\x63\x00\x00\x00\x24\x49\x44\x41\x54\x78\xda\x63\xd0\xcf\xbf\x40\x53\xc4\x30\x6a\xc1\xa8"
    "\x05\xa3\x16\x8c\x5a\x30\x6a\xc1\xa8\x05\xa3\x16\x8c\x5a\x30\x34\x2c\x00\x00\xc2\x89\x4a\x3d\x01\x85\x7a\xe6"
    "\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    93);
// fromRawData() copies nothing: the array refers to the literal, which lasts for the whole run.
// The length is given because the data contains zero bytes, and it must change with the data.
const QByteArray kOrangeCover = QByteArray::fromRawData(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x20\x00\x00\x00\x18\x08\x02\x00"
    "\x00\x00\x14\x31\x68\x63\x00\x00\x00\x24\x49\x44\x41\x54\x78\xda\x63\xb8\x90\xaf\x4f\x53\xc4\x30\x6a\xc1\xa8"
    "\x05\xa3\x16\x8c\x5a\x30\x6a\xc1\xa8\x05\xa3\x16\x8c\x5a\x30\x34\x2c\x00\x00\x88\xc5\x4a\x3d\x09\xf7\xfd\x08"
    "\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    93);

// Fixed ids, so each run has the same boards. The seed table points at these objects rather than
// copying them.
const QString kProjectBoard = QStringLiteral("5b1f3c2e-8d4a-4f6b-9c7e-2a1d0e3f4b5c");
const QString kMediaBoard = QStringLiteral("0c9e7a51-3b2d-4e8f-a6c4-7d1b9e2f5a30");

// One row of the owner's works. The texts are literals and `board` points at a constant above, so
// a row owns only its two byte arrays. `title` is UTF-8 and `asciiTitle` its plain counterpart; a
// row always carries both, and the choice is made when the work is stored.
struct SeedAsset {
    const char* id;
    const char* versionId;
    const char* title;
    const char* asciiTitle;
    const char* fileName;
    const char* kind; // as the lists name it
    const QString* board;
    QByteArray bytes;
    QByteArray cover; // the thumbnail and preview; none when empty
};

// Keeps the order of the rows: {"ready", 3} becomes an object with "label" ready and "count" 3.
// Labels are read as Latin-1, so UTF-8 text beyond ASCII would come out garbled.
QJsonArray countRows(std::initializer_list<std::pair<const char*, int>> rows)
{
    QJsonArray result;
    for (const auto& [label, count] : rows)
        result.push_back(QJsonObject{{QStringLiteral("label"), QString::fromLatin1(label)}, {QStringLiteral("count"), count}});
    return result;
}

// Builds the overview's reply. The resource, public and version counts follow the size of
// `recent`, which works because each listed work is public and has one version. The account
// figures, types, statuses and roles are written out and must be changed by hand when the seeds
// change.
QJsonObject dashboard(const QJsonArray& recent, qint64 usedBytes)
{
    QJsonArray days;
    const QDate today = QDate::currentDate();
    // Seven days, the oldest first. For i from 6 down to 1, i % 3 gives 0, 2, 1, 0, 2, 1; today (i
    // = 0) gets 3, so the last day is not empty.
    for (int i = 6; i >= 0; --i)
        days.push_back(QJsonObject{{QStringLiteral("date"), today.addDays(-i).toString(Qt::ISODate)},
                                   {QStringLiteral("count"), i == 0 ? 3 : i % 3}});
    // The quota is 1 << 30 = 1073741824 bytes, and free_bytes is what the files leave of it. The
    // seeded files take 19 + 17 + 93 = 129 bytes, so 1073741695 remain. derived_bytes is twice the
    // blue cover's size, 2 * 93 = 186.
    return QJsonObject{
        {QStringLiteral("scope_label"), QStringLiteral("Team overview")},
        {QStringLiteral("account_stats"), QJsonObject{{QStringLiteral("total"), 2},
                                                      {QStringLiteral("verified"), 2},
                                                      {QStringLiteral("pending"), 0},
                                                      {QStringLiteral("paused"), 0},
                                                      {QStringLiteral("unverified"), 0}}},
        {QStringLiteral("resource_count"), recent.size()},
        {QStringLiteral("trash_count"), 0},
        {QStringLiteral("public_count"), recent.size()},
        {QStringLiteral("version_count"), recent.size()},
        {QStringLiteral("used_bytes"), usedBytes},
        {QStringLiteral("quota_bytes"), qint64{1} << 30},
        {QStringLiteral("free_bytes"), (qint64{1} << 30) - usedBytes},
        {QStringLiteral("original_bytes"), usedBytes},
        {QStringLiteral("derived_bytes"), 2 * kBlueCover.size()},
        {QStringLiteral("types"), countRows({{"project", 1}, {"video", 1}, {"image", 1}})},
        {QStringLiteral("statuses"), countRows({{"ready", 3}})},
        // By role, as the server counts them: the owner leads the team as a moderator.
        {QStringLiteral("roles"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("moderator")},
                                {QStringLiteral("role_label"), QStringLiteral("Moderator")},
                                {QStringLiteral("label"), QStringLiteral("Moderator")},
                                {QStringLiteral("count"), 1}},
                    QJsonObject{{QStringLiteral("role"), QStringLiteral("member")},
                                {QStringLiteral("role_label"), QStringLiteral("Member")},
                                {QStringLiteral("label"), QStringLiteral("Member")},
                                {QStringLiteral("count"), 1}}}},
        {QStringLiteral("days"), days},
        {QStringLiteral("capacity"), QJsonArray{}},
        {QStringLiteral("recent_assets"), recent},
        {QStringLiteral("team_dashboard"), true}};
}

// The community in the server's store: growth enough to convert, a ledger, two products (one
// pictured) and a notice.
template <typename Text>
void seedCommunity(TestCloudService& service, qint64 ownerId, const Text& text)
{
    CloudServerBridge& bridge = service.server();
    // The 50 and 100 of these two lines add up to the 150 that setGrowth() gets as its first
    // figure. Their dates are fixed, so the ledger reads the same on every run.
    addLedgerLine(bridge, ownerId, 50, 0, text("每日签到", "Daily check-in"), QDateTime(QDate(2026, 3, 5), QTime(9, 0), Qt::UTC));
    addLedgerLine(bridge, ownerId, 100, 0, text("作品被推荐", "Work featured"), QDateTime(QDate(2026, 3, 6), QTime(9, 0), Qt::UTC));
    setGrowth(service, ownerId, GrowthSeed{150, 0, 260, 0, 120});

    // The product's "image" takes a path, so the picture has to exist as a file. The folder is
    // deleted when this function returns, and the path is good only until then.
    QTemporaryDir pictures;
    QFile picture(pictures.filePath(QStringLiteral("sticker.png")));
    // isValid() is tested first, so nothing is opened in a folder that was not made. A short write
    // counts as a failure too, and the exception ends the seeding instead of leaving a product
    // with a broken picture.
    if (!pictures.isValid() || !picture.open(QIODevice::WriteOnly) || picture.write(kOrangeCover) != kOrangeCover.size())
        throw std::runtime_error("cannot write the shop's picture");
    // Writes out the buffered bytes before loadProducts() is handed the path.
    picture.close();
    // Id 1 is repeated in the picture's route at the end of seedManualRunContent(), so the two
    // must change together. The second product has no picture and no shipping regions.
    loadProducts(bridge,
                 QJsonArray{QJsonObject{{QStringLiteral("id"), 1},
                                        {QStringLiteral("name"), text("控制器贴纸", "Controller sticker")},
                                        {QStringLiteral("kind"), QStringLiteral("physical")},
                                        {QStringLiteral("points"), 60},
                                        {QStringLiteral("stock"), 12},
                                        {QStringLiteral("description"), text("防水贴纸", "Waterproof")},
                                        {QStringLiteral("shipping_regions"), QStringLiteral("CN,HK")},
                                        {QStringLiteral("image"), picture.fileName()}},
                            QJsonObject{{QStringLiteral("id"), 2},
                                        {QStringLiteral("name"), text("云空间 5 GB", "Cloud space 5 GB")},
                                        {QStringLiteral("kind"), QStringLiteral("space")},
                                        {QStringLiteral("points"), 100},
                                        {QStringLiteral("stock"), 99},
                                        {QStringLiteral("description"), text("一年有效", "One year")}}});
    addNotification(bridge, ownerId, text("欢迎", "Welcome"), text("欢迎加入社区。", "Welcome to the community."),
                    QStringLiteral("/community/"), QDateTime(QDate(2026, 3, 7), QTime(8, 0), Qt::UTC));
}

} // namespace

// Both accounts get login.password: for the name "tester" they are "tester" and "tester-member". A
// failure to write the shop's picture leaves this function as a std::runtime_error, with the works
// and the team already stored.
void seedManualRunContent(TestCloudService& service, const TestCloudSeedLogin& login, bool asciiOnly)
{
    // Each call gives both wordings, so neither can be forgotten. The Chinese one is decoded as
    // UTF-8 and the other as Latin-1.
    const auto text = [asciiOnly](const char* chinese, const char* ascii) {
        return asciiOnly ? QString::fromLatin1(ascii) : QString::fromUtf8(chinese);
    };
    CloudServiceUser owner;
    owner.username = login.username;
    // The .invalid domain is reserved and never resolves, so no mail can reach a real mailbox.
    owner.email = owner.username + QStringLiteral("@example.invalid");
    owner.password = login.password;
    owner.displayName = owner.username;
    owner.role = QStringLiteral("moderator"); // leads a team
    owner.onlinePermissions = QJsonObject{{QStringLiteral("scope"), QStringLiteral("team")},
                                          {QStringLiteral("members"), true},
                                          {QStringLiteral("pc"), true}};
    owner.extra = QJsonObject{{QStringLiteral("can_upload"), true}, {QStringLiteral("can_manage_users"), true}};
    // The id is known only once the account is stored; the works, grants, friendship and team
    // below all refer to it.
    owner.id = service.addUser(owner);

    CloudServiceUser second;
    second.username = login.username + QStringLiteral("-member");
    second.email = second.username + QStringLiteral("@example.invalid");
    second.password = login.password;
    second.displayName = second.username;
    // Unlike the owner, the member gets no can_manage_users, and the role is left at its default.
    second.extra = QJsonObject{{QStringLiteral("can_upload"), true}};
    second.id = service.addUser(second);

    // The order matters: the first row becomes the newest work and names the log entry below, and
    // assets[1] is the work granted to the member. The kinds must agree with the "types" counts in
    // dashboard(), one of each. The video has no cover, which gives the pages a work without a
    // thumbnail.
    const SeedAsset assets[] = {
        {"3f0c6a52-1e7b-4c9d-8a2f-6b5e4d3c2a10", "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", "样例工程", "Sample project", "sample.vdx",
         "project", &kProjectBoard, QByteArray("ORVANE-SEED-PROJECT"), kBlueCover},
        {"7d2e4f60-5a3b-4c1d-9e8f-1a2b3c4d5e6f", "b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e", "样例视频", "Sample video", "sample.mp4",
         "video", &kMediaBoard, QByteArray("ORVANE-SEED-VIDEO"), {}},
        {"c4e5f6a7-b8c9-4d0e-8f1a-2b3c4d5e6f70", "d5e6f7a8-b9c0-4d1e-9f2a-3b4c5d6e7f80", "样例图片", "Sample image", "sample.png",
         "image", &kMediaBoard, kOrangeCover, kOrangeCover},
    };
    // The boards and works in the server's store, each with its file and cover, the newest first;
    // the member sees the video through a grant, and shares a picture of their own with the owner.
    CloudServerBridge& server = service.server();
    addBoard(server, kProjectBoard, text("工程", "Projects"), true);
    addBoard(server, kMediaBoard, text("素材", "Media"), true);
    QJsonArray listed;
    qint64 usedBytes = 0;
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    for (const SeedAsset& seed : assets) {
        SeedWork work;
        // listed.size() is the number of works stored so far, so the three are 0, 60 and 120
        // seconds older than `newest`. With equal times their order in a newest-first list would
        // not be settled.
        work.createdAt = newest.addSecs(-60 * static_cast<int>(listed.size()));
        work.id = QString::fromLatin1(seed.id);
        work.ownerId = owner.id;
        work.title = text(seed.title, seed.asciiTitle);
        work.publicPreview = true;
        work.boardId = *seed.board;
        SeedVersion version;
        version.id = QString::fromLatin1(seed.versionId);
        version.kind = QString::fromLatin1(seed.kind);
        version.fileName = QString::fromLatin1(seed.fileName);
        version.bytes = seed.bytes;
        // Without this the store would hold only the size and digest, with no file to download.
        version.keepFile = true;
        version.thumbnail = seed.cover;
        // Takes a copy, so the version's fields must be complete by here; one set later would not
        // reach the store.
        work.versions = {version};
        putWork(server, work);
        usedBytes += seed.bytes.size();
        // The same work as the dashboard lists it, written by hand and not read back from the
        // store. Number 1 and status "ready" repeat the defaults of SeedVersion and must change
        // with them.
        listed.push_back(QJsonObject{
            {QStringLiteral("id"), work.id},
            {QStringLiteral("title"), work.title},
            {QStringLiteral("current_version"),
             QJsonObject{{QStringLiteral("id"), version.id},
                         {QStringLiteral("number"), 1},
                         {QStringLiteral("kind"), version.kind},
                         {QStringLiteral("status"), QStringLiteral("ready")},
                         {QStringLiteral("original_name"), version.fileName},
                         {QStringLiteral("byte_size"), static_cast<qint64>(seed.bytes.size())},
                         {QStringLiteral("has_thumbnail"), !seed.cover.isEmpty()}}}});
    }
    addGrant(server, QString::fromLatin1(assets[1].id), second.id, 0, true);
    // With no id and no time set, putWork() makes a new id and uses the current time. This work is
    // not added to `listed` or `usedBytes`, so the dashboard still shows the owner's three works
    // alone.
    SeedWork shared;
    shared.ownerId = second.id;
    shared.title = text("成员的图片", "Member's image");
    shared.publicPreview = true;
    shared.boardId = kMediaBoard;
    SeedVersion picture;
    picture.kind = QStringLiteral("image");
    picture.fileName = QStringLiteral("member.png");
    picture.bytes = kBlueCover;
    picture.keepFile = true;
    picture.thumbnail = kBlueCover;
    shared.versions = {picture};
    // The new id is known only from putWork()'s result, so the work is stored as part of making
    // the grant.
    addGrant(server, putWork(server, shared), owner.id, 0, true);
    const QJsonObject dashboardReply = dashboard(listed, usedBytes);
    // A friend with a desktop, so the contacts page has someone to show. Nothing runs behind it:
    // it is offline, and an invitation never goes to it unnoticed.
    makeFriends(service.server(), owner.id, second.id);
    addInteropEndpoint(service.server(), second.id,
                       QJsonObject{{QStringLiteral("client"), QStringLiteral("orvane-qt")},
                                   {QStringLiteral("label"), text("设计室电脑", "Studio PC")},
                                   {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("message"), true},
                                                                                {QStringLiteral("file"), true},
                                                                                {QStringLiteral("sync"), true}}}},
                       false);
    // Makes one record in the shape loadFileTypes() takes, with the suffix written without a dot.
    // Kinds and suffixes have to cover the files seeded above: project with vdx, video with mp4,
    // image with png.
    const auto fileType = [&text](const char* kind, const char* chinese, const char* ascii, const char* suffix) {
        return QJsonObject{{QStringLiteral("kind"), QString::fromLatin1(kind)},
                           {QStringLiteral("label"), text(chinese, ascii)},
                           {QStringLiteral("is_active"), true},
                           {QStringLiteral("allowed_extensions"), QJsonArray{QString::fromLatin1(suffix)}}};
    };
    loadFileTypes(service.server(), QJsonArray{fileType("project", "工程", "Project", "vdx"),
                                               fileType("video", "视频", "Video", "mp4"),
                                               fileType("image", "图片", "Image", "png")});
    // The team in the server's store: the member in the owner's team, a share group, an
    // invitation and a line of the log.
    setTeamManager(server, second.id, owner.id);
    // The member's program was seen, and closed since: the members page and the overview count it.
    reportPresence(server, second.id, QStringLiteral("closed"));
    addShareGroup(server, owner.id, text("灯光组", "Light group"), {second.id});
    addInvitation(server, owner.id, QStringLiteral("SEED"), 0, 5, 30);
    // Chooses the wording as the work's own title does, so the log and the title agree with either
    // setting of asciiOnly.
    addAuditEntry(server, owner.id, QStringLiteral("upload"), text(assets[0].title, assets[0].asciiTitle));
    seedCommunity(service, owner.id, text);
    // The path carries the id of the first product from seedCommunity(), and the bytes are those
    // written to that product's picture file.
    hostFile(service, QStringLiteral("/api/v1/shop/products/1/picture.png"), kOrangeCover);
    // The reply is captured by value because the handler outlives this function's locals. Each
    // call therefore gets the same answer: the counts and the seven dates stay as they were at
    // seeding, even when works change later or the service runs past midnight.
    service.addRoute({"GET", QStringLiteral("/api/v1/dashboard/"), CloudRouteAccess::SignedIn,
                      [dashboardReply](CloudServiceState&, const CloudRouteCall&) {
                          return CloudServiceReply::json(200, dashboardReply);
                      }});
}

} // namespace orvane::test
