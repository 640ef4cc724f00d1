#pragma once

// A server with accounts, boards and works for the asset tests, seeded the way users make them:
// accounts and boards straight in the store (as an administrator would), works through uploads.

#include "contract/Secrets.h"
#include "store/FileStore.h"
#include "store/Store.h"
#include "support/InteropSupport.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::server::test {

struct Account {
    std::int64_t id = 0;
    std::string name;
    std::string token;
};

struct UploadFields {
    std::string category;
    std::string assetId;
    std::string title;
    std::string connection;
    std::string metadata = "{}";
    std::optional<std::string> sha256; // the file's own when not given
    std::string key;                   // Idempotency-Key; a new one when empty

    UploadFields& board(std::string id) { category = std::move(id); return *this; }
    UploadFields& of(std::string id) { assetId = std::move(id); return *this; }
    UploadFields& titled(std::string text) { title = std::move(text); return *this; }
    UploadFields& over(std::string id) { connection = std::move(id); return *this; }
    UploadFields& meta(std::string text) { metadata = std::move(text); return *this; }
    UploadFields& digest(std::string text) { sha256 = std::move(text); return *this; }
    UploadFields& keyed(std::string text) { key = std::move(text); return *this; }
};

// A work (or a version) uploaded as the client sends it.
inline HttpAnswer uploadWork(TestHttpClient& client, const std::string& token, const std::string& fileName,
                             const std::string& bytes, const UploadFields& fields = {})
{
    std::vector<TestHttpClient::Part> parts{{"title", fields.title, std::nullopt}};
    if (!fields.assetId.empty())
        parts.push_back({"asset_id", fields.assetId, std::nullopt});
    if (!fields.category.empty())
        parts.push_back({"category_id", fields.category, std::nullopt});
    if (!fields.connection.empty())
        parts.push_back({"interconnect_connection_id", fields.connection, std::nullopt});
    parts.push_back({"metadata", fields.metadata, std::nullopt});
    parts.push_back({"sha256", fields.sha256.value_or(sha256Hex(bytes)), std::nullopt});
    parts.push_back({"file", bytes, fileName});
    return client.postForm("/api/v1/assets/", parts, token,
                           {{"Idempotency-Key", fields.key.empty() ? newUuid() : fields.key}});
}

// A gzip body's bytes; empty when it is not one.
inline std::string gunzipped(const std::string& packed)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    std::string out;
    char piece[1 << 14];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(piece, sizeof piece - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

// A GET with headers of the test's own.
inline HttpAnswer getWith(TestHttpClient& client, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers)
{
    HttpCall call;
    call.target = target;
    call.headers = std::move(headers);
    return client.send(call);
}

class AssetWorld {
public:
    AssetWorld() : client(server.baseAddress()) {}

    Account add(const std::string& name, const std::string& role = "member", std::int64_t managerId = 0,
                bool admin = false)
    {
        const std::string password = "password " + name;
        Account account;
        account.name = name;
        account.id = server.addUser(TestUser(name, password, role, admin, {}, "approved", managerId));
        account.token = signIn(client, name, password);
        EXPECT_FALSE(account.token.empty()) << name;
        return account;
    }

    std::string addBoard(const std::string& name, bool publicView = true)
    {
        const std::string id = newUuid();
        Store::Lease lease = server.store().connection();
        lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, ?, 1, ?, ?)",
                    {id, name, std::int64_t{publicView ? 1 : 0}, nowMs()});
        return id;
    }

    void giveBoardAccess(const std::string& board, std::int64_t userId, bool view, bool upload)
    {
        Store::Lease lease = server.store().connection();
        lease->exec("INSERT INTO board_access (board_id, user_id, can_view, can_upload, can_download, can_delete_own) "
                    "VALUES (?, ?, ?, ?, 1, 1)",
                    {board, userId, std::int64_t{view ? 1 : 0}, std::int64_t{upload ? 1 : 0}});
    }

    // The account's own quota, as an administrator sets it.
    void setQuota(std::int64_t userId, std::int64_t bytes)
    {
        Store::Lease lease = server.store().connection();
        lease->exec("UPDATE users SET quota_bytes = ? WHERE id = ?", {bytes, userId});
    }

    // A live connection and the endpoints of its two programs.
    struct Link {
        std::string id;
        std::string source;
        std::string target;
    };

    // A live connection between a program of `from` and one of `to`, made as users make it: they
    // become friends, each program registers, `from` invites and `to` accepts.
    Link link(const Account& from, const Account& to)
    {
        EXPECT_TRUE(befriend(client, from.token, to.token, to.id));
        Link made{{}, registerEndpoint(client, from.token), registerEndpoint(client, to.token)};
        made.id = invite(client, from.token, made.source, made.target);
        EXPECT_FALSE(made.id.empty());
        EXPECT_EQ(decide(client, to.token, made.id, made.target, true).status, 200);
        return made;
    }
    std::string connect(const Account& from, const Account& to) { return link(from, to).id; }

    HttpAnswer upload(const Account& account, const std::string& fileName, const std::string& bytes,
                      const UploadFields& fields = {})
    {
        return uploadWork(client, account.token, fileName, bytes, fields);
    }

    // An upload that must succeed: the answer's asset record.
    json::object uploaded(const Account& account, const std::string& fileName, const std::string& bytes,
                          UploadFields fields = {})
    {
        const HttpAnswer answer = upload(account, fileName, bytes, fields);
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.object();
    }

    static std::string idOf(const json::object& record) { return std::string(record.at("id").as_string()); }
    static std::string versionOf(const json::object& record)
    {
        return std::string(record.at("current_version").as_object().at("id").as_string());
    }

    // What the derived-file work leaves when it is done with a subject: its state and its files.
    void finishWork(const std::string& subjectId, const std::string& status,
                    const std::map<std::string, std::pair<std::string, std::string>>& files = {},
                    const std::string& subjectKind = "version")
    {
        // The files are kept first (that writes too); their records and the state go in together.
        std::map<std::string, std::string> digests;
        for (const auto& [role, file] : files)
            digests[role] = server.store().keepBytes(file.first);
        Store::Lease lease = server.store().connection();
        SqlTransaction transaction(*lease);
        for (const auto& [role, file] : files) {
            lease->exec("INSERT INTO derived_files (subject_kind, subject_id, role, sha256, byte_size, content_type) "
                        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (subject_kind, subject_id, role) DO UPDATE SET "
                        "sha256 = excluded.sha256, byte_size = excluded.byte_size, content_type = excluded.content_type",
                        {subjectKind, subjectId, role, digests[role], static_cast<std::int64_t>(file.first.size()),
                         file.second});
        }
        lease->exec("UPDATE derivation_jobs SET status = ? WHERE subject_kind = ? AND subject_id = ?",
                    {status, subjectKind, subjectId});
        transaction.commit();
    }

    // Titles of a list page, in order.
    std::vector<std::string> titles(const std::string& target, const std::string& token)
    {
        const HttpAnswer answer = client.get(target, token);
        EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
        std::vector<std::string> found;
        const json::object body = answer.object();
        if (const json::value* results = body.if_contains("results"))
            for (const json::value& record : results->as_array())
                found.emplace_back(record.as_object().at("title").as_string());
        return found;
    }

    TestServer server;
    TestHttpClient client;
};

// Read straight from the store once the service stopped: every work names a stored version, and
// every version's file is there with its size and digest.
inline void expectEveryVersionStoredWhole(Store& store)
{
    Store::Lease lease = store.connection();
    EXPECT_EQ(lease->queryOne("SELECT COUNT(*) FROM assets WHERE current_version_id IS NULL OR current_version_id NOT IN "
                              "(SELECT id FROM asset_versions)")
                  ->integer(0),
              0);
    for (const SqlRow& row : lease->query("SELECT sha256, byte_size FROM asset_versions")) {
        const std::optional<std::filesystem::path> file = store.files().find(row.text(0));
        ASSERT_TRUE(file) << row.text(0);
        std::ifstream in(*file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), row.integer(1)) << row.text(0);
        EXPECT_EQ(sha256Hex(bytes), row.text(0));
    }
}

} // namespace orvane::server::test
