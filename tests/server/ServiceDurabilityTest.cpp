// Several users write at once (works and their versions, friend messages and read marks,
// notifications marked read, a manager's edits of members, boards and groups, a live connection's
// shared project and messages) against the real program, which is killed with -9 at random moments
// and started again on the same folder. Afterwards every write it acknowledged reads back as the
// program reads it, nothing half-written shows, and the database is whole.
//
// The kill moments come from a seed printed at the start; ORVANE_DURABILITY_SEED=<seed> replays them.

#include "AssetFixture.h"

#include "contract/accounts/Accounts.h"
#include "store/SqliteDatabase.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <array>
#include <thread>

namespace orvane::server::test {
namespace {

// The value of a field that each write replaces. A write the service never answered may or may not
// have been kept, so until a later write is acknowledged either value is a right outcome.
class LastWrite {
public:
    // Before the first write is sent, the starting value is the only one a read may show.
    explicit LastWrite(std::string initial = {}) : possible_{std::move(initial)} {}
    // Call this before the request goes out. If the service dies before answering, the caller sees
    // an exception, and a value recorded only afterwards would be missing from the allowed set.
    void sent(const std::string& value) { possible_.insert(value); }
    // An answer settles the question, so the older candidates are dropped. Starting from "ann",
    // two unanswered writes "安 0" and "安 4" leave three allowed values; once "安 8" is
    // acknowledged, only "安 8" is.
    void acknowledged(const std::string& value) { possible_ = {value}; }
    bool allows(const std::string& value) const { return possible_.count(value) > 0; }
    std::string describe() const
    {
        std::string text;
        for (const std::string& value : possible_)
            text += (text.empty() ? "" : " | ") + value;
        return text;
    }

private:
    std::set<std::string> possible_;
};

// Strings come back bare and anything else as its JSON text, so a null field turns into "null" and
// fails the comparison with a readable message instead of throwing.
std::string shownText(const json::value& value)
{
    return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

// One kind of user at work. `step` sends one write, or again the write the service did not answer
// before it went away; it throws when the service is gone. `verify` reads everything back after the
// last start.
class Writer {
public:
    explicit Writer(std::string name) : name_(std::move(name)) {}
    virtual ~Writer() = default;
    const std::string& name() const { return name_; }

    // At the start of each round, on a freshly started service.
    virtual void begin(TestHttpClient&) {}
    // An exception must leave the writer able to go on. The state needed to send the write again,
    // or to allow for its unknown outcome, is therefore stored before the request is made.
    virtual void step(TestHttpClient& client, std::mt19937& random) = 0;
    // It runs once for each service being checked, so a writer can be verified twice. It must not
    // use up the state it compares against.
    virtual void verify(TestHttpClient& client) = 0;

    // The counters are atomic because the test's main thread reads and resets them while the
    // writer's own thread counts up. `unexpected` is a plain vector: it is filled by the writer's
    // thread and read after that thread has been joined.
    std::atomic<int> acknowledgedThisRound{0};
    std::atomic<int> acknowledgedInAll{0};
    // Writes a kill cut off before their answer.
    std::atomic<int> cutOff{0};
    // Answers no write should get, for the report.
    std::vector<std::string> unexpected;

protected:
    // Call it after the writer's own record of the write is complete. The main thread uses this
    // count to decide when to kill.
    void acknowledged()
    {
        ++acknowledgedThisRound;
        ++acknowledgedInAll;
    }
    // The answer is only stored here, so the writer carries on with other writes. verifyWorld
    // fails the test later if anything was collected.
    void unexpectedAnswer(const std::string& what, const HttpAnswer& answer)
    {
        unexpected.push_back(name_ + ": " + what + " answered " + std::to_string(answer.status) + " " + answer.body);
    }

private:
    std::string name_;
};

// --- Works and their versions -------------------------------------------------------------------

class WorksWriter : public Writer {
public:
    WorksWriter(std::string token, std::string board) : Writer("works"), token_(std::move(token)), board_(std::move(board)) {}

    // An attempt stays in pending_ until the service gives a final answer, so when uploadWork
    // throws, the next step sends the same bytes under the same key. The first upload makes a new
    // work because uploads_ is empty. Later ones do so by chance, when random() % 3 is 0, or about
    // one time in three.
    void step(TestHttpClient& client, std::mt19937& random) override
    {
        if (!pending_) {
            Attempt attempt;
            attempt.key = newUuid();
            // Sizes run from 1 to 49152 bytes (48 << 10), so an upload is never empty.
            attempt.bytes.resize(std::uniform_int_distribution<std::size_t>(1, 48 << 10)(random));
            for (char& byte : attempt.bytes)
                byte = static_cast<char>(random());
            // Every third write is a new work, the others new versions of a work already taken.
            if (!uploads_.empty() && random() % 3 != 0)
                attempt.asset = uploads_[random() % uploads_.size()].asset;
            // The attempt is stored before the request. A new key after a kill would make the
            // resend look like a different upload, and a version that had been kept without an
            // answer would get a twin.
            pending_ = attempt;
        }
        const HttpAnswer answer = uploadWork(client, token_, "work.vdx", pending_->bytes,
                                             UploadFields().board(board_).of(pending_->asset).keyed(pending_->key));
        if (answer.status == 201) {
            const json::object record = answer.object();
            // The digest is taken from the bytes that were sent, not from the answer, so verify
            // compares the stored file with what the user really uploaded.
            uploads_.push_back({AssetWorld::idOf(record), AssetWorld::versionOf(record), sha256Hex(pending_->bytes)});
            if (!pending_->asset.empty()) {
                // A new version must be filed under the work it was sent for. For a new work there
                // is no id to compare with yet.
                EXPECT_EQ(uploads_.back().asset, pending_->asset);
            }
            acknowledged();
        } else if (answer.code() == "idempotency_in_progress") {
            // Sent again while the instance that took it first is still running it (or its end
            // is not yet known to the database): a client tries again a little later.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Returning here skips the reset below, so the same key and bytes go out again on the
            // next step. The wait counts neither as acknowledged nor as unexpected.
            return;
        } else {
            unexpectedAnswer("an upload", answer);
        }
        // An unexpected answer also ends the attempt. Otherwise the writer would repeat a refused
        // upload for the rest of the test.
        pending_.reset();
    }

    void verify(TestHttpClient& client) override
    {
        // An upload cut off by a kill is taken when sent again with its key.
        if (pending_) {
            // pending_ is left set, so when two services are checked the second gets the same key
            // again and must also answer 201. If the upload belongs to a work already in uploads_,
            // the walk through its versions below checks the file as well.
            const HttpAnswer retry = uploadWork(client, token_, "work.vdx", pending_->bytes,
                                                UploadFields().board(board_).of(pending_->asset).keyed(pending_->key));
            EXPECT_EQ(retry.status, 201) << retry.body;
        }
        // A set, because several uploads share one work and its list of versions needs walking
        // only once.
        std::set<std::string> assets;
        for (const Upload& upload : uploads_) {
            assets.insert(upload.asset);
            // The version is named in the request, so older versions of a work are read back too
            // and not just its latest.
            const HttpAnswer file =
                client.get("/api/v1/assets/" + upload.asset + "/files/original/?version=" + upload.version, token_);
            ASSERT_EQ(file.status, 200) << upload.asset << " " << upload.version << ": " << file.body;
            EXPECT_EQ(sha256Hex(file.body), upload.sha256) << upload.asset << " " << upload.version;
        }
        // Every version a work lists is whole: its file is there with the digest and size it lists.
        for (const std::string& asset : assets) {
            // The list may hold versions that were kept just before a kill and whose answer was
            // lost. The test has no ids for those, so each file is compared with the digest and
            // size the list itself gives.
            std::set<std::string> listed;
            // The walk ends at the page whose `next` is null. The page limit only keeps a list
            // that never ends from hanging the test.
            for (int page = 1; page < 50; ++page) {
                const HttpAnswer answer =
                    client.get("/api/v1/assets/" + asset + "/versions/?page=" + std::to_string(page), token_);
                ASSERT_EQ(answer.status, 200) << answer.body;
                const json::object body = answer.object();
                for (const json::value& element : body.at("results").as_array()) {
                    const json::object& version = element.as_object();
                    const std::string id(version.at("id").as_string());
                    listed.insert(id);
                    const HttpAnswer file = client.get("/api/v1/assets/" + asset + "/files/original/?version=" + id, token_);
                    ASSERT_EQ(file.status, 200) << asset << " " << id;
                    EXPECT_EQ(sha256Hex(file.body), version.at("sha256").as_string()) << asset << " " << id;
                    EXPECT_EQ(static_cast<std::int64_t>(file.body.size()), version.at("byte_size").as_int64());
                }
                if (body.at("next").is_null())
                    break;
            }
            // Reading a file by its version id does not prove that the work still lists the
            // version, so this is checked from the other side as well.
            for (const Upload& upload : uploads_) {
                if (upload.asset == asset) {
                    EXPECT_TRUE(listed.count(upload.version)) << "version " << upload.version << " of " << asset << " not listed";
                }
            }
        }
    }

private:
    struct Upload {
        std::string asset;
        std::string version;
        std::string sha256;
    };
    // Everything needed to send one upload again exactly as it was. The key and the bytes must
    // stay together.
    struct Attempt {
        std::string key;
        std::string asset; // empty: a new work
        std::string bytes;
    };
    std::string token_;
    std::string board_;
    std::vector<Upload> uploads_;
    // Holds a value only between making an attempt and its final answer. It outlives a round, so a
    // write cut off by one kill is resent to the next service.
    std::optional<Attempt> pending_;
};

// --- Friend messages and read marks ---------------------------------------------------------------

struct Person {
    std::int64_t id = 0;
    std::string token;
};

class ChatWriter : public Writer {
public:
    ChatWriter(Person first, Person second) : Writer("friend messages"), people_{std::move(first), std::move(second)} {}

    // turn_ runs through four kinds of step: 0 and 1 send from the first and second person, 2 and
    // 3 mark read for the first and second. With turn_ at 6, 6 % 4 is 2, so the first person marks
    // read. An exception skips the increment at the end, so the same person repeats the same
    // write, which keeps pending_ matched with the token in use.
    void step(TestHttpClient& client, std::mt19937&) override
    {
        // Each side in turn sends, then each side marks read what it has.
        const int turn = turn_ % 4;
        const Person& me = people_[static_cast<std::size_t>(turn % 2)];
        const Person& peer = people_[static_cast<std::size_t>(1 - turn % 2)];
        if (turn < 2) {
            if (!pending_) {
                // The length varies with the turn: turn_ 4 adds 4 * 50 = 200 x's and turn_ 7 adds
                // none. The running number from sent_ makes the texts differ, so a message stored
                // with another's text would show.
                pending_ = Message{me.id, peer.id, newUuid(), "消息 " + std::to_string(sent_++) + " · " + std::string(static_cast<std::size_t>(turn_ % 7 * 50), 'x')};
                // Recorded before sending, because a message may be stored and later shown
                // although its answer was lost. verify looks up what it finds shown in this map.
                attempted_[pending_->clientId] = *pending_;
            }
            const HttpAnswer answer = client.post(conversation(peer.id), json::object{{"client_message_id", pending_->clientId},
                                                                                        {"text", pending_->text}},
                                                  me.token);
            // Both codes count as taken, since a resend may concern a message that was stored
            // before the kill.
            if (answer.status == 201 || answer.status == 200) {
                const json::object body = answer.object();
                Message message = *pending_;
                message.id = std::stoll(std::string(body.at("id").as_string()));
                EXPECT_EQ(body.at("text").as_string(), message.text);
                // One value for both directions: the newest acknowledged id of the conversation,
                // whoever sent it.
                newest_ = std::max(newest_, message.id);
                messages_.push_back(message);
                acknowledged();
            } else {
                unexpectedAnswer("a friend message", answer);
            }
            pending_.reset();
        } else if (newest_ > 0) {
            // Nothing is marked until a message has been acknowledged, though the turn still
            // advances. The mark may name a message the reader sent itself, because newest_ covers
            // both sides.
            const HttpAnswer answer = client.post(conversation(peer.id) + "read/",
                                                  json::object{{"through_id", std::to_string(newest_)}}, me.token);
            if (answer.status == 200) {
                const std::int64_t mark = std::stoll(std::string(answer.object().at("read_through_id").as_string()));
                EXPECT_GE(mark, newest_);
                // Kept per reader and only ever raised, so it is the lowest mark that verify may
                // accept for that person.
                marks_[me.id] = std::max(marks_[me.id], mark);
                acknowledged();
            } else {
                unexpectedAnswer("a read mark", answer);
            }
        }
        // Reached only when no request threw, which is what makes a cut-off turn repeat.
        ++turn_;
    }

    void verify(TestHttpClient& client) override
    {
        if (pending_) {
            // The resend has to come from the original sender, so the token is picked by comparing
            // the stored sender id with the first person's.
            const HttpAnswer retry = client.post(conversation(pending_->recipient),
                                                 json::object{{"client_message_id", pending_->clientId}, {"text", pending_->text}},
                                                 people_[pending_->sender == people_[0].id ? 0 : 1].token);
            EXPECT_TRUE(retry.status == 200 || retry.status == 201) << retry.body;
        }
        // Both people read the same conversation, and each must see the messages of both sides.
        // The read marks are checked per person.
        for (std::size_t side = 0; side < 2; ++side) {
            const Person& me = people_[side];
            const Person& peer = people_[1 - side];
            std::map<std::int64_t, json::object> shown;
            std::string before;
            json::object newest;
            for (int page = 0; page < 100; ++page) {
                // The first request has no cursor and gets the newest messages. Each later one
                // asks for those before the cursor that the previous page returned.
                const HttpAnswer answer = client.get(conversation(peer.id) + "?limit=50" + (before.empty() ? "" : "&before_id=" + before),
                                                     me.token);
                ASSERT_EQ(answer.status, 200) << answer.body;
                const json::object body = answer.object();
                // The first page is kept because the read mark is taken from it after the loop.
                if (page == 0)
                    newest = body;
                for (const json::value& element : body.at("results").as_array())
                    shown[std::stoll(std::string(element.at("id").as_string()))] = element.as_object();
                before = std::string(body.at("older_cursor").as_string());
                // An empty cursor has to end the walk as well: the request would then leave out
                // before_id and fetch the newest page again.
                if (!body.at("more").as_bool() || before.empty())
                    break;
            }
            // Nothing shows that was not sent whole: each message is one a user sent, with its text.
            for (const auto& [id, message] : shown) {
                // The lookup goes by the client's own id, which is known even for messages that
                // never got an answer. Such a message may show, but only with the text and sender
                // it was sent with.
                const std::string clientId(message.at("client_message_id").as_string());
                const auto sent = attempted_.find(clientId);
                ASSERT_NE(sent, attempted_.end()) << "message " << id << " was never sent";
                EXPECT_EQ(message.at("text").as_string(), sent->second.text) << id;
                EXPECT_EQ(message.at("sender_id").as_int64(), sent->second.sender) << id;
            }
            // The opposite check: an acknowledged message must still be there under the id that
            // the service gave in its answer.
            for (const Message& message : messages_) {
                const auto found = shown.find(message.id);
                ASSERT_NE(found, shown.end()) << "acknowledged message " << message.id << " lost";
                EXPECT_EQ(found->second.at("client_message_id").as_string(), message.clientId);
            }
            // At least, not equal: a mark whose answer was lost may have been stored and lie
            // further on. For someone who never got a mark acknowledged, marks_ yields 0.
            EXPECT_GE(std::stoll(std::string(newest.at("read_through_id").as_string())), marks_[me.id])
                << "the read mark of " << me.id << " went back";
        }
    }

private:
    struct Message {
        std::int64_t sender = 0;
        std::int64_t recipient = 0;
        std::string clientId;
        std::string text;
        std::int64_t id = 0;
    };
    static std::string conversation(std::int64_t peer)
    {
        // The path names only the other person. Whose side of the conversation is meant follows
        // from the token sent along.
        return "/api/v1/interop/contacts/messages/" + std::to_string(peer) + "/";
    }
    std::array<Person, 2> people_;
    int turn_ = 0;
    int sent_ = 0;
    std::int64_t newest_ = 0;
    std::optional<Message> pending_;
    // Everything that was sent, by client id, whether answered or not. messages_ holds only the
    // acknowledged part, with the ids the service assigned.
    std::map<std::string, Message> attempted_;
    std::vector<Message> messages_;
    std::map<std::int64_t, std::int64_t> marks_;
};

// --- Notifications marked read --------------------------------------------------------------------

class NotificationWriter : public Writer {
public:
    NotificationWriter(std::string token, std::vector<std::int64_t> ids)
        : Writer("notifications"), token_(std::move(token)), unread_(std::move(ids))
    {
    }

    void step(TestHttpClient& client, std::mt19937& random) override
    {
        // Six rounds of up to 40 writes could take 240 notifications and 200 are seeded, so the
        // list can run out. The short sleep keeps the thread from spinning and returns to the loop
        // that checks `stop`.
        if (unread_.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        if (!pending_) {
            // Picks are removed from the list, so each notification is chosen once. A read that a
            // kill cut off is repeated from pending_ and not picked anew.
            const std::size_t at = random() % unread_.size();
            pending_ = unread_[at];
            unread_.erase(unread_.begin() + static_cast<std::ptrdiff_t>(at));
            // Noted before the request, because from here on the notification may be stored as
            // read even if no answer arrives.
            touched_.insert(*pending_);
        }
        const HttpAnswer answer = client.post("/api/v1/notifications/" + std::to_string(*pending_) + "/read/", json::object{}, token_);
        if (answer.status == 200) {
            read_.insert(*pending_);
            acknowledged();
        } else {
            unexpectedAnswer("a notification read", answer);
        }
        pending_.reset();
    }

    void verify(TestHttpClient& client) override
    {
        std::map<std::int64_t, json::object> listed;
        for (int page = 1; page < 100; ++page) {
            const HttpAnswer answer = client.get("/api/v1/notifications/?page=" + std::to_string(page), token_);
            ASSERT_EQ(answer.status, 200) << answer.body;
            const json::object body = answer.object();
            for (const json::value& element : body.at("results").as_array())
                listed[element.at("id").as_int64()] = element.as_object();
            if (body.at("next").is_null())
                break;
        }
        // Three cases: an acknowledged read must show as read, a notification never chosen must
        // show as unread, and one chosen but not acknowledged may show either way.
        for (const auto& [id, notification] : listed) {
            EXPECT_FALSE(notification.at("title").as_string().empty()) << id;
            if (read_.count(id)) {
                EXPECT_FALSE(notification.at("read_at").is_null()) << "notification " << id << " read but shown unread";
            } else if (!touched_.count(id)) {
                EXPECT_TRUE(notification.at("read_at").is_null()) << "notification " << id << " never read but shown read";
            }
        }
        // The loop above looks only at what is listed, so a notification that vanished has to be
        // searched for from this side.
        for (const std::int64_t id : read_)
            EXPECT_TRUE(listed.count(id)) << "notification " << id << " lost";
    }

private:
    std::string token_;
    std::vector<std::int64_t> unread_;
    std::optional<std::int64_t> pending_;
    std::set<std::int64_t> touched_;
    std::set<std::int64_t> read_;
};

// --- A manager's edits of a member, its boards and groups ----------------------------------------

class TeamWriter : public Writer {
public:
    // The starting values must match what seedWorld stores, because they are what verify allows
    // until a write is acknowledged. The invited member starts with access to none of the private
    // boards, hence the empty board set.
    TeamWriter(std::string token, std::int64_t member, std::int64_t invitedMember, std::vector<std::string> privateBoards)
        : Writer("team edits"), token_(std::move(token)), member_(member), invitedMember_(invitedMember),
          boards_(std::move(privateBoards)), displayName_("ann"), boardSet_("")
    {
    }

    void step(TestHttpClient& client, std::mt19937& random) override
    {
        // The number is used up before the request, so a cut-off edit is not repeated: the next
        // step goes on to the next kind. LastWrite covers the open outcome. The number also makes
        // the names differ: step 4 sends "安 4", step 6 creates "组 6" and step 7 renames a group to
        // "组 7 改".
        const int n = count_++;
        switch (n % 4) {
        case 0: {
            const std::string name = "安 " + std::to_string(n);
            displayName_.sent(name);
            const HttpAnswer answer = client.patch("/api/v1/team/" + std::to_string(member_) + "/profile/",
                                                   json::object{{"display_name", name}}, token_);
            answered(answer, "a profile edit", [&] { displayName_.acknowledged(name); });
            break;
        }
        case 1: {
            json::array ids;
            // The chosen set as text: ids in the order of boards_, each followed by a comma, so
            // two chosen boards give "A,B," and none gives "". verify has to build its text in the
            // same order and form.
            std::string names;
            for (std::size_t i = 0; i < boards_.size(); ++i) {
                if (random() % 2) {
                    ids.push_back(json::value(boards_[i]));
                    names += boards_[i] + ",";
                }
            }
            boardSet_.sent(names);
            const HttpAnswer answer = client.put("/api/v1/team/" + std::to_string(invitedMember_) + "/boards/",
                                                 json::object{{"category_ids", ids}}, token_);
            answered(answer, "a board allocation", [&] { boardSet_.acknowledged(names); });
            break;
        }
        case 2: {
            // A new group is not sent again: only acknowledged ones must be there.
            const std::string name = "组 " + std::to_string(n);
            const HttpAnswer answer =
                client.post("/api/v1/groups/", json::object{{"name", name}, {"members", json::array{"ann"}}}, token_);
            // The group's id is known only from the answer, so a group whose answer was lost
            // cannot be tracked. verify accepts such extra groups in the list.
            answered(answer, "a new group", [&] { groups_.emplace(answer.object().at("id").as_int64(), LastWrite(name)); });
            break;
        }
        default: {
            // Without an acknowledged group there is nothing to rename, and the step passes
            // without a write.
            if (groups_.empty())
                break;
            auto group = groups_.begin();
            // The map has no access by position, so the iterator is moved a random number of
            // places. The check above keeps the modulo from dividing by zero.
            std::advance(group, static_cast<std::ptrdiff_t>(random() % groups_.size()));
            const std::string name = "组 " + std::to_string(n) + " 改";
            group->second.sent(name);
            const HttpAnswer answer = client.patch("/api/v1/groups/" + std::to_string(group->first) + "/",
                                                   json::object{{"name", name}}, token_);
            answered(answer, "a group edit", [&] { group->second.acknowledged(name); });
        }
        }
    }

    void verify(TestHttpClient& client) override
    {
        const json::array members = client.get("/api/v1/team/?page=1&q=ann", token_).object().at("results").as_array();
        // The fields below are read from the first result, so the search must find exactly one
        // member.
        ASSERT_EQ(members.size(), 1u);
        const std::string shownName = shownText(members[0].at("display_name"));
        EXPECT_TRUE(displayName_.allows(shownName)) << shownName << " is none of " << displayName_.describe();

        const HttpAnswer boards = client.get("/api/v1/team/" + std::to_string(invitedMember_) + "/boards/", token_);
        ASSERT_EQ(boards.status, 200) << boards.body;
        const json::object allocation = boards.object();
        // The outer loop goes over boards_ and not over the answer, which gives the same order as
        // in step whatever order the service lists them in. Boards outside this set, such as the
        // public one, are left out.
        std::string viewable;
        for (const std::string& board : boards_) {
            for (const json::value& element : allocation.at("boards").as_array()) {
                if (element.at("id").as_string() == board && element.at("permissions").at("view").as_bool())
                    viewable += board + ",";
            }
        }
        EXPECT_TRUE(boardSet_.allows(viewable)) << viewable << " is none of " << boardSet_.describe();

        std::map<std::int64_t, std::string> listed;
        for (int page = 1; page < 100; ++page) {
            const HttpAnswer answer = client.get("/api/v1/groups/?page=" + std::to_string(page), token_);
            ASSERT_EQ(answer.status, 200) << answer.body;
            const json::object body = answer.object();
            for (const json::value& element : body.at("results").as_array()) {
                listed[element.at("id").as_int64()] = std::string(element.at("name").as_string());
                // This holds for each listed group, acknowledged or not: a group stored without
                // its member would be a half-written one.
                EXPECT_EQ(element.at("members"), json::array{"ann"});
            }
            if (body.at("next").is_null())
                break;
        }
        // A group must be present, and its name must be the last acknowledged one or one sent
        // after it without an answer.
        for (const auto& [id, name] : groups_) {
            const auto found = listed.find(id);
            ASSERT_NE(found, listed.end()) << "group " << id << " lost";
            EXPECT_TRUE(name.allows(found->second)) << found->second << " is none of " << name.describe();
        }
    }

private:
    // onSuccess runs before the write is counted, and only for 200 or 201. If the request itself
    // throws, this is never reached and the LastWrite keeps all its candidates.
    void answered(const HttpAnswer& answer, const char* what, const std::function<void()>& onSuccess)
    {
        if (answer.status == 200 || answer.status == 201) {
            onSuccess();
            acknowledged();
        } else {
            unexpectedAnswer(what, answer);
        }
    }

    std::string token_;
    std::int64_t member_;
    std::int64_t invitedMember_;
    std::vector<std::string> boards_;
    int count_ = 0;
    LastWrite displayName_;
    LastWrite boardSet_;
    std::map<std::int64_t, LastWrite> groups_;
};

// --- A live connection: the editor's publications and messages -----------------------------------

constexpr const char* kWorkspace = "5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f";

struct Program {
    std::int64_t userId = 0;
    std::string token;
    std::string endpoint;
};

class ConnectionWriter : public Writer {
public:
    // Until a publication is acknowledged, the shared document may still read as the empty object,
    // so that is the starting value.
    ConnectionWriter(Program editor, Program viewer, std::string connection)
        : Writer("connection"), editor_(std::move(editor)), viewer_(std::move(viewer)), connection_(std::move(connection)),
          document_(json::serialize(json::object{}))
    {
    }

    void begin(TestHttpClient& client) override
    {
        // The leases are kept by renewal, as the programs do.
        for (const Program* side : {&editor_, &viewer_})
            client.post(connectionPath(connection_, "renew/"), json::object{{"endpoint_id", side->endpoint}}, side->token);
    }

    // Even numbers publish and odd ones send a message. The number is used up even when the
    // request throws, so if message 3 is cut off, step 4 publishes and step 5 resends it with its
    // old id and its text "连接消息 3".
    void step(TestHttpClient& client, std::mt19937&) override
    {
        const int n = count_++;
        if (n % 2 == 0) {
            // The step number stands in three places, so a document mixing two publications would
            // match none of the allowed texts. Step 4 sends the name "step 4" and the lamps [4,
            // 5].
            const json::object document{{"project", json::object{{"name", "step " + std::to_string(n)}, {"lamps", json::array{n, n + 1}}}}};
            const std::string text = json::serialize(document);
            document_.sent(text);
            // Each publication gets a new command id, so one that was cut off is not repeated.
            // base_revision tells the service which state this one builds on, and a stale value
            // brings the conflict handled below.
            const HttpAnswer answer = client.post(connectionPath(connection_, "state/"),
                                                  json::object{{"endpoint_id", editor_.endpoint},
                                                               {"command_id", newUuid()},
                                                               {"base_revision", revision_},
                                                               {"epoch", 1},
                                                               {"workspace_id", kWorkspace},
                                                               {"document", document},
                                                               {"references", json::array{}}},
                                                  editor_.token);
            if (answer.status == 200) {
                revision_ = answer.object().at("revision").as_int64();
                // Set only here and not after a conflict, so verify's lower bound rests on an
                // answer to one of this writer's own publications.
                acknowledgedRevision_ = revision_;
                document_.acknowledged(text);
                acknowledged();
            } else if (answer.code() == "revision_conflict") {
                // A publication the kill left unanswered was kept: start from it, as the program does.
                revision_ = client.get(connectionPath(connection_, "state/"), editor_.token).object().at("revision").as_int64();
            } else {
                unexpectedAnswer("a publication", answer);
            }
        } else {
            if (!pending_) {
                pending_ = std::make_pair(newUuid(), "连接消息 " + std::to_string(n));
                // Noted before sending, so that verify can recognise a message that was stored
                // although its answer was lost.
                attempted_[pending_->first] = pending_->second;
            }
            const HttpAnswer answer = client.post(connectionPath(connection_, "messages/"),
                                                  json::object{{"endpoint_id", editor_.endpoint},
                                                               {"command_id", pending_->first},
                                                               {"text", pending_->second}},
                                                  editor_.token);
            if (answer.status == 201) {
                messages_.push_back(*pending_);
                acknowledged();
            } else {
                unexpectedAnswer("a connection message", answer);
            }
            pending_.reset();
        }
    }

    // Everything is read with the viewer's token, so what the editor wrote is checked from the
    // other side of the connection.
    void verify(TestHttpClient& client) override
    {
        bool listed = false;
        const json::object connections = client.get("/api/v1/interop/connections/", viewer_.token).object();
        for (const json::value& record : connections.at("results").as_array()) {
            if (record.at("id").as_string() == connection_) {
                listed = true;
                EXPECT_EQ(record.at("status").as_string(), "active");
            }
        }
        EXPECT_TRUE(listed) << "the connection is gone";
        const HttpAnswer state = client.get(connectionPath(connection_, "state/"), viewer_.token);
        ASSERT_EQ(state.status, 200) << state.body;
        // A publication whose answer was lost may have raised the revision further, so the last
        // acknowledged one is a lower bound.
        EXPECT_GE(state.object().at("revision").as_int64(), acknowledgedRevision_);
        // The comparison is between serialized texts, so the document must come back with its
        // members in the order they were sent.
        const std::string shown = json::serialize(state.object().at("document"));
        EXPECT_TRUE(document_.allows(shown)) << shown << " is none of " << document_.describe();

        // The viewer's program catches up on every message from the start of its log.
        std::map<std::string, std::string> received;
        // The cursor is a string in the answers and goes into the next request unchanged. 0 asks
        // for the log from its beginning.
        std::string cursor = "0";
        for (int page = 0; page < 100; ++page) {
            const HttpAnswer answer = client.get("/api/v1/interop/endpoints/" + viewer_.endpoint + "/events/?after_seq=" + cursor + "&limit=100",
                                                 viewer_.token);
            ASSERT_EQ(answer.status, 200) << answer.body;
            const json::object body = answer.object();
            for (const json::value& event : body.at("results").as_array()) {
                // The log also carries other types of event, which have no place in this
                // comparison.
                if (event.at("type").as_string() == "message.created")
                    received[std::string(event.at("payload").at("command_id").as_string())] =
                        std::string(event.at("payload").at("text").as_string());
            }
            cursor = std::string(body.at("next_seq").as_string());
            if (!body.at("more").as_bool())
                break;
        }
        for (const auto& [command, text] : received) {
            const auto sent = attempted_.find(command);
            ASSERT_NE(sent, attempted_.end()) << "message " << command << " was never sent";
            EXPECT_EQ(text, sent->second);
        }
        // A message the viewer received must have been attempted, as checked above, and an
        // acknowledged one must have been received. One that was cut off may be missing.
        for (const auto& [command, text] : messages_)
            EXPECT_TRUE(received.count(command)) << "acknowledged message " << command << " (" << text << ") lost";
    }

private:
    Program editor_;
    Program viewer_;
    std::string connection_;
    int count_ = 0;
    std::int64_t revision_ = 0;
    std::int64_t acknowledgedRevision_ = 0;
    LastWrite document_;
    std::optional<std::pair<std::string, std::string>> pending_;
    std::map<std::string, std::string> attempted_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

unsigned killSeed()
{
    // Text that is not a number gives 0 from strtoul, so the run then uses seed 0 rather than a
    // random one.
    if (const char* text = std::getenv("ORVANE_DURABILITY_SEED"))
        return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

constexpr int kRounds = 6;
// Bounds the work to read back, and keeps the viewer's events within what its log keeps.
constexpr int kMostWritesPerRound = 40;

// The users, their sessions and writers, on a store seeded as people would have made it.
struct World {
    explicit World(std::filesystem::path dataFolder) : data(std::move(dataFolder)) {}
    std::filesystem::path data;
    // Held by pointer because a writer contains atomics and cannot be moved, and because the
    // threads keep references to it. The same writers serve all rounds and carry their unfinished
    // writes along.
    std::vector<std::unique_ptr<Writer>> writers;

    int acknowledgedThisRound() const
    {
        int total = 0;
        for (const std::unique_ptr<Writer>& writer : writers)
            total += writer->acknowledgedThisRound;
        return total;
    }
    // A seeded number of writes to let through before a kill, while most writers still write.
    int writesBeforeKill(std::mt19937& killer) const
    {
        // With five writers the range is 5 to 40 * 5 / 2 = 100, half of the 200 they can reach in
        // a round. Even if two writers stop at their limit of 40, the others still have to write
        // for the higher counts.
        return std::uniform_int_distribution<int>(5, kMostWritesPerRound * static_cast<int>(writers.size()) / 2)(killer);
    }
    // Gives up after 30 seconds and returns false, so a service that stalls fails an expectation
    // instead of hanging the test.
    bool waitForWrites(int count) const
    {
        const auto started = std::chrono::steady_clock::now();
        while (acknowledgedThisRound() < count && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return acknowledgedThisRound() >= count;
    }
};

// An ASSERT in here leaves only this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE. Otherwise they would go on with a world that has no writers.
void seedWorld(World& world)
{
    std::map<std::string, std::int64_t> ids;
    std::string board;
    std::vector<std::string> privateBoards;
    std::vector<std::int64_t> notifications;
    {
        // The inner block closes the lease and then the store before the first service starts on
        // the same folder.
        const std::unique_ptr<Store> store = openTestStore(world.data);
        Store::Lease lease = store->connection();
        // A manager of 0 means none. The password follows from the name, and the sign-in further
        // down builds it the same way.
        const auto account = [&](const std::string& name, const std::string& role, std::int64_t manager) {
            ids[name] = createAccount(*lease, NewAccount{name, name + "@example.test", hashPassword("password " + name, 10),
                                                         role, false, "approved", ""});
            if (manager)
                lease->exec("UPDATE users SET manager_id = ? WHERE id = ?", {manager, ids[name]});
        };
        // mona has to come first: looking up ids["mona"] before she exists would insert 0, and ann
        // and ben would be left without a manager.
        account("mona", "moderator", 0);
        account("ann", "member", ids["mona"]);
        account("ben", "member", ids["mona"]);
        account("cat", "member", 0);
        account("dan", "member", 0);
        lease->exec("UPDATE users SET joined_via_invitation = 1 WHERE id = ?", {ids["ben"]});
        board = newUuid();
        lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, '作品', 1, 1, ?)", {board, nowMs()});
        for (const char* name : {"工作室", "库房"}) {
            privateBoards.push_back(newUuid());
            lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, 1, 0, ?)",
                        {privateBoards.back(), std::string(name), nowMs()});
            // Only mona gets access here. That ben has none is what TeamWriter's empty starting
            // board set relies on.
            lease->exec("INSERT INTO board_access (board_id, user_id, can_view) VALUES (?, ?, 1)", {privateBoards.back(), ids["mona"]});
        }
        for (int i = 0; i < 200; ++i) {
            // RETURNING hands back each new id, which NotificationWriter needs in order to mark
            // the notification read.
            notifications.push_back(lease->queryOne("INSERT INTO notifications (user_id, title, body, link, created_at) "
                                                    "VALUES (?, ?, '', '', ?) RETURNING id",
                                                    {ids["ben"], "通知 " + std::to_string(i), nowMs()})
                                        ->integer(0));
        }
    }

    // Friendships, programs and a connection, made as users make them; the sessions outlive the kills.
    std::map<std::string, std::string> tokens;
    Program cat;
    Program dan;
    std::string connection;
    {
        ServerProcess server(world.data);
        TestHttpClient client(server.baseAddress());
        for (const auto& [name, id] : ids)
            tokens[name] = signIn(client, name, "password " + name);
        // ChatWriter needs ann and ben as friends, and the connection below is made between cat
        // and dan.
        ASSERT_TRUE(befriend(client, tokens["ann"], tokens["ben"], ids["ben"]));
        ASSERT_TRUE(befriend(client, tokens["cat"], tokens["dan"], ids["dan"]));
        cat = {ids["cat"], tokens["cat"], registerEndpoint(client, tokens["cat"])};
        dan = {ids["dan"], tokens["dan"], registerEndpoint(client, tokens["dan"])};
        connection = invite(client, cat.token, cat.endpoint, dan.endpoint, {"message", "file", "sync"}, "remote");
        ASSERT_FALSE(connection.empty());
        ASSERT_EQ(decide(client, dan.token, connection, dan.endpoint, true).status, 200);
        server.signal(SIGTERM);
        // The first service must have gone before a round starts another on this folder. Exit code
        // 0 shows that seeding ended in an orderly stop and not in a crash.
        ASSERT_EQ(server.waitForExit(), 0);
    }

    // The position in this list seeds each writer's random choices in both tests, so changing the
    // order changes what they write. The writers also overlap on purpose-built accounts: ann
    // uploads, chats and has her profile edited, and ben chats, reads notifications and has his
    // boards changed.
    world.writers.push_back(std::make_unique<WorksWriter>(tokens["ann"], board));
    world.writers.push_back(std::make_unique<ChatWriter>(Person{ids["ann"], tokens["ann"]}, Person{ids["ben"], tokens["ben"]}));
    world.writers.push_back(std::make_unique<NotificationWriter>(tokens["ben"], notifications));
    world.writers.push_back(std::make_unique<TeamWriter>(tokens["mona"], ids["ann"], ids["ben"], privateBoards));
    world.writers.push_back(std::make_unique<ConnectionWriter>(cat, dan, connection));
}

// Everything every writer had acknowledged reads back through each of the running services.
void verifyWorld(World& world, const std::vector<const ServerProcess*>& servers)
{
    for (const std::unique_ptr<Writer>& writer : world.writers) {
        std::cout << writer->name() << ": " << writer->acknowledgedInAll << " acknowledged, " << writer->cutOff
                  << " cut off by a kill" << std::endl;
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(writer->unexpected.empty()) << writer->unexpected.front();
        // A writer that got nothing through would pass verify with almost nothing to compare, so
        // at least one acknowledged write is required.
        EXPECT_GT(writer->acknowledgedInAll, 0) << writer->name();
    }
    for (const ServerProcess* server : servers) {
        TestHttpClient client(server->baseAddress());
        for (const std::unique_ptr<Writer>& writer : world.writers) {
            SCOPED_TRACE(writer->name() + " through " + server->baseAddress());
            // An ASSERT inside verify ends that writer's check only, and the remaining writers are
            // still read back. The trace above names the writer and service in any failure.
            writer->verify(client);
        }
    }
}

// The database, opened once the services stopped, is whole (PostgreSQL checks its own keys as it
// writes).
void checkStoreWhole(const std::filesystem::path& data)
{
    if (!postgresRun()) {
        EXPECT_EQ(checkSqliteIntegrity(data / "orvane.db"), "ok");
    }
    const std::unique_ptr<Store> store = openTestStore(data);
    expectEveryVersionStoredWhole(*store);
    Store::Lease lease = store->connection();
    if (!postgresRun()) {
        EXPECT_TRUE(lease->query("PRAGMA foreign_key_check").empty());
    }
    // ChatWriter's texts begin with "消息", so a row with an empty body cannot be a message as it
    // was sent.
    EXPECT_EQ(lease->queryOne("SELECT COUNT(*) FROM friend_messages WHERE body = ''")->integer(0), 0);
}

unsigned announcedSeed()
{
    const unsigned seed = killSeed();
    // Printed and flushed while the fixture is being built, before any kill, so the seed is in the
    // output even if the test later hangs or aborts.
    std::cout << "kill moments from seed " << seed << " (ORVANE_DURABILITY_SEED=" << seed << " replays them)" << std::endl;
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

// The kill moments and the world of one test.
class ServiceDurability : public ::testing::Test {
protected:
    // Members are built in the order they are declared: killer needs seed, and world needs
    // folder's path.
    const unsigned seed = announcedSeed();
    std::mt19937 killer{seed};
    TempFolder folder;
    World world{folder.path() / "data"};
};

TEST_F(ServiceDurability, EveryAcknowledgedWriteOfEveryKindSurvivesKills)
{
    SCOPED_TRACE("ORVANE_DURABILITY_SEED=" + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(seedWorld(world));

    for (int round = 0; round < kRounds; ++round) {
        // A new service on the same folder in each round, so from the second round on it starts
        // from what the previous kill left behind.
        ServerProcess server(world.data);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < world.writers.size(); ++w) {
            Writer& writer = *world.writers[w];
            // Reset before the thread starts, so waitForWrites does not count the previous round's
            // writes.
            writer.acknowledgedThisRound = 0;
            // w and round are copied. The rest is captured by reference, which holds because the
            // threads are joined before the end of this pass through the loop.
            threads.emplace_back([&, w, round] {
                // Writer 3 in round 2 gets seed 2 * 100 + 3 = 203. The kill seed plays no part, so
                // it varies the moments of the kills and not the writers' random choices.
                std::mt19937 random(static_cast<unsigned>(round * 100) + static_cast<unsigned>(w));
                // The try surrounds the whole loop, so the first request that fails ends this
                // thread for the round. The write it left open is taken up in the next one.
                try {
                    TestHttpClient client(server.baseAddress());
                    writer.begin(client);
                    while (!stop) {
                        // A writer at its limit only waits, so the kill does not throw in it. It
                        // leaves the loop through `stop`.
                        if (writer.acknowledgedThisRound < kMostWritesPerRound)
                            writer.step(client, random);
                        else
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                } catch (const std::exception&) {
                    // The service went away mid-request: that write stays unanswered.
                    ++writer.cutOff;
                }
            });
        }
        // The kill falls at a seeded moment, once the writers together got a seeded number of writes
        // through, while most still write.
        const int before = world.writesBeforeKill(killer);
        // An EXPECT, because an ASSERT would return while the threads are still joinable, and
        // destroying a joinable std::thread ends the whole process.
        EXPECT_TRUE(world.waitForWrites(before)) << "round " << round << ": fewer than " << before << " writes went through";
        // A further wait of 0 to 40 ms moves the kill away from the answer that completed the
        // count, so it can fall in the middle of a request.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(killer)));
        server.signal(SIGKILL);
        // SIGKILL is 9, so 137 is expected. Any other code would mean that the service had ended
        // by itself before the kill.
        EXPECT_EQ(server.waitForExit(), 128 + SIGKILL);
        stop = true;
        // The writers' plain members pass from this round's threads to the next round's, and to
        // verify after the last. Joining is what makes that handover free of races.
        for (std::thread& thread : threads)
            thread.join();
    }

    {
        ServerProcess server(world.data);
        verifyWorld(world, {&server});
        server.signal(SIGTERM);
        // The service has to be gone before checkStoreWhole opens the database.
        EXPECT_EQ(server.waitForExit(), 0);
    }
    checkStoreWhole(world.data);
}

// The services a writer may reach: each instance's address while it runs.
class Instances {
public:
    void up(std::size_t instance, const std::string& address)
    {
        std::lock_guard lock(mutex_);
        // The list only grows. If instance 1 came up first, slot 0 would be empty, which counts as
        // not running.
        addresses_.resize(std::max(addresses_.size(), instance + 1));
        addresses_[instance] = address;
    }
    void down(std::size_t instance)
    {
        std::lock_guard lock(mutex_);
        // The slot stays, so the instance numbers keep their meaning. The instance must have been
        // up before, since the index is not checked.
        addresses_[instance].clear();
    }
    // The address of a running instance picked by `random`; empty when none runs.
    std::string pick(std::mt19937& random) const
    {
        // The address is returned as a copy, so it can be used after the lock is released. The
        // instance may go down in the meantime, and the caller then meets an exception from its
        // request.
        std::lock_guard lock(mutex_);
        std::vector<std::string> running;
        for (const std::string& address : addresses_)
            if (!address.empty())
                running.push_back(address);
        return running.empty() ? std::string() : running[random() % running.size()];
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> addresses_;
};

// On PostgreSQL several instances serve one database: writes go to either of two, one of which
// (a seeded choice, at seeded moments) is killed with -9 and started again while the clients
// carry on on the other. Every acknowledged write then reads back through both.
TEST_F(ServiceDurability, EveryAcknowledgedWriteSurvivesKillsOfEitherOfTwoInstances)
{
    if (!postgresRun())
        GTEST_SKIP() << kNeedsSharedDatabase;
    SCOPED_TRACE("ORVANE_DURABILITY_SEED=" + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(seedWorld(world));

    // Instance 0 works in the store's own folder, instance 1 in one beside it.
    const std::array<std::filesystem::path, 2> folders{world.data, folder.path() / "other"};
    const auto start = [&](std::size_t instance) {
        return instance == 0 ? std::make_unique<ServerProcess>(folders[0])
                             : std::make_unique<ServerProcess>(folders[1], std::vector<std::string>{}, world.data);
    };
    std::array<std::unique_ptr<ServerProcess>, 2> servers{start(0), start(1)};
    Instances instances;
    // The address is taken from the running process. A restarted instance announces its address
    // again, and the writers look it up before each step.
    for (std::size_t i = 0; i < servers.size(); ++i)
        instances.up(i, servers[i]->baseAddress());

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < world.writers.size(); ++w) {
        Writer& writer = *world.writers[w];
        // Unlike in the first test, these threads run through all the rounds, so they have to
        // survive the kills instead of ending with them.
        threads.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            // Each thread has its own clients, one for each address, so no lock is needed and a
            // client is used again until its instance goes away.
            std::map<std::string, std::unique_ptr<TestHttpClient>> clients;
            bool begun = false;
            while (!stop) {
                const std::string address = instances.pick(random);
                // Waits both when no instance is up and when this writer has reached its limit.
                // The main thread lifts the limit by resetting the count at the start of the next
                // round.
                if (address.empty() || writer.acknowledgedThisRound >= kMostWritesPerRound) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                std::unique_ptr<TestHttpClient>& client = clients[address];
                if (!client)
                    client = std::make_unique<TestHttpClient>(address);
                try {
                    // exchange sets the flag before begin runs, so begin is called once per thread
                    // even if it throws.
                    if (!std::exchange(begun, true))
                        writer.begin(*client);
                    writer.step(*client, random);
                } catch (const std::exception&) {
                    // Its instance went away mid-request: the write is sent again, to whichever runs.
                    ++writer.cutOff;
                    // The client of a dead instance is dropped, and a new one is made when an
                    // instance at that address is picked again. `client` refers into the map and
                    // must not be used after this.
                    clients.erase(address);
                }
            }
        });
    }

    for (int round = 0; round < kRounds; ++round) {
        // The writers may be counting at this very moment, so a write near the boundary can fall
        // into either round.
        for (const std::unique_ptr<Writer>& writer : world.writers)
            writer->acknowledgedThisRound = 0;
        const int before = world.writesBeforeKill(killer);
        EXPECT_TRUE(world.waitForWrites(before)) << "round " << round << ": fewer than " << before << " writes went through";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(killer)));
        // Drawn from the seeded generator after the count and the delay. Changing the order of
        // these draws would change what a given seed replays.
        const std::size_t victim = killer() % servers.size();
        std::cout << "round " << round << ": instance " << victim << " killed after " << world.acknowledgedThisRound()
                  << " writes" << std::endl;
        // Taken off the list before the kill, so that writers stop choosing it. The requests cut
        // off are those already under way or about to go to an address picked earlier.
        instances.down(victim);
        servers[victim]->signal(SIGKILL);
        EXPECT_EQ(servers[victim]->waitForExit(), 128 + SIGKILL);
        // The clients carry on on the other instance meanwhile.
        const int atKill = world.acknowledgedThisRound();
        // The count was taken after the victim had exited, so five more acknowledged writes show
        // that the survivor is serving. The kill comes after a target of at most 100 of the 200
        // possible writes, which is meant to leave room for them.
        EXPECT_TRUE(world.waitForWrites(atKill + 5)) << "round " << round << ": the clients stopped with instance " << victim;
        servers[victim] = start(victim);
        // Announced only once the new process exists, and with its own address, which need not be
        // the old one.
        instances.up(victim, servers[victim]->baseAddress());
    }
    stop = true;
    // The writers must have stopped before their records are read below. Both instances are
    // running by now, since the last round restarted its victim.
    for (std::thread& thread : threads)
        thread.join();

    // Reading through each instance in turn shows that a write acknowledged by one is also seen by
    // the other.
    verifyWorld(world, {servers[0].get(), servers[1].get()});
    for (const std::unique_ptr<ServerProcess>& server : servers) {
        server->signal(SIGTERM);
        // Both services must have exited before the shared database is opened for the final check.
        EXPECT_EQ(server->waitForExit(), 0);
    }
    checkStoreWhole(world.data);
}

} // namespace
} // namespace orvane::server::test
