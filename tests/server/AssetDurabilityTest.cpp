// Uploads against the real program killed with -9 while they run, and a large work streamed in
// and out without the service holding it in memory.

#include "AssetFixture.h"

#include "contract/accounts/Accounts.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

namespace orvane::server::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One upload answered with 201. It keeps the digest of the bytes sent instead of the bytes, which
// is enough to compare the stored file after the kills.
struct Acknowledged {
    std::string user;
    std::string asset;
    std::string version;
    std::string sha256;
};

// An upload a user started; kept until the service answered it, to be sent again unchanged.
struct Attempt {
    // Goes out with every send of this attempt, so a resend after a kill counts as the same upload
    // and not as a new one.
    std::string key;
    std::string fileName;
    std::string bytes;
};

// Makes an upload of 1 to 262144 bytes (256 << 10), never an empty one. Size and content come from
// the caller's seeded engine and so depend on the seed, while the key is a fresh id on each call.
Attempt newAttempt(std::mt19937& random)
{
    std::uniform_int_distribution<int> size(1, 256 << 10);
    Attempt attempt{newUuid(), "work.vdx", std::string(static_cast<std::size_t>(size(random)), '\0')};
    for (char& byte : attempt.bytes)
        byte = static_cast<char>(random());
    return attempt;
}

// Runs the program three times on one data folder and kills it each time, then starts it a fourth
// time to read everything back over HTTP. Once that run has exited, the test opens the store
// itself.
TEST(AssetDurability, EveryAcknowledgedUploadSurvivesKillsAndNothingHalfWrittenShows)
{
    TempFolder folder;
    const std::filesystem::path data = folder.path() / "data";
    const std::vector<std::string> users{"ann", "ben", "cat"};
    std::string board;
    {
        // Store and lease live only in this block, so the test has let go of the folder before the
        // first program opens it. The lease is declared second and is therefore destroyed before
        // its store.
        const std::unique_ptr<Store> store = openTestStore(data);
        Store::Lease lease = store->connection();
        for (const std::string& user : users)
            createAccount(*lease, NewAccount{user, user + "@example.test", hashPassword("password " + user, 10), "member",
                                             false, "approved", ""});
        board = newUuid();
        lease->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES (?, '作品', 1, 1, ?)",
                    {board, nowMs()});
    }

    // Guards the two lists that all upload threads append to. The slots of `unanswered` need no
    // lock: thread u touches only slot u, the vector is never resized, and the main thread reads
    // it after the joins.
    std::mutex mutex;
    std::vector<Acknowledged> acknowledged;
    std::vector<std::string> unexpected;
    // Declared outside the rounds on purpose: an attempt cut off in one round is the first thing
    // its user sends in the next, with the same key and bytes.
    std::vector<std::optional<Attempt>> unanswered(users.size());
    for (int round = 0; round < 3; ++round) {
        ServerProcess server(data);
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (std::size_t u = 0; u < users.size(); ++u) {
            // The index is copied because the loop moves on while the thread runs. Everything else
            // is captured by reference, which holds because the threads are joined before the
            // round's variables go away.
            threads.emplace_back([&, u] {
                // Gives each user and round a seed of its own: 0, 1, 2, then 10, 11, 12, then 20,
                // 21, 22.
                std::mt19937 random(static_cast<unsigned>(round * 10 + static_cast<int>(u)));
                try {
                    TestHttpClient client(server.baseAddress());
                    const std::string token = signIn(client, users[u], "password " + users[u]);
                    // The flag is raised only after the kill. A thread caught in a request leaves
                    // through the exception instead; the flag ends one that is between requests.
                    while (!stop) {
                        if (!unanswered[u])
                            unanswered[u] = newAttempt(random);
                        // Refers into the slot, so the digest below has to be taken before the
                        // slot is reset.
                        const Attempt& attempt = *unanswered[u];
                        const HttpAnswer answer = uploadWork(client, token, attempt.fileName, attempt.bytes,
                                                             UploadFields().board(board).keyed(attempt.key));
                        std::lock_guard lock(mutex);
                        // Only a 201 empties the slot. After any other answer the attempt stays
                        // and is sent again, and each such answer is recorded.
                        if (answer.status == 201) {
                            const json::object record = answer.object();
                            acknowledged.push_back(Acknowledged{users[u], AssetWorld::idOf(record),
                                                                AssetWorld::versionOf(record), sha256Hex(attempt.bytes)});
                            unanswered[u].reset();
                            ++answered;
                        } else {
                            unexpected.push_back(std::to_string(answer.status) + " " + answer.body);
                        }
                    }
                } catch (const std::exception&) {
                    // The service went away mid-request: that upload stays unanswered.
                }
            });
        }
        // Waits up to 60 seconds for four answers in this round; three rounds then give the 12
        // uploads asserted below. The extra delay after it is 0, 17 and 34 ms for rounds 0, 1 and
        // 2.
        for (int waited = 0; answered < 4 && waited < 60'000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Each round is cut at another moment of the uploads in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 17 % 40));
        // SIGKILL cannot be caught, so the program gets no chance to finish a write or tidy up.
        // Its exit is reported as 128 + 9 = 137.
        server.signal(SIGKILL);
        EXPECT_EQ(server.waitForExit(), 128 + SIGKILL);
        // Has to come before the joins, or a thread that did not throw could go on looping and the
        // join would never return.
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    // Keeps the test from passing because hardly anything was uploaded before the kills.
    ASSERT_GE(acknowledged.size(), 12u);

    {
        ServerProcess server(data);
        TestHttpClient client(server.baseAddress());
        std::map<std::string, std::string> tokens;
        for (const std::string& user : users)
            tokens[user] = signIn(client, user, "password " + user);
        for (const Acknowledged& upload : acknowledged) {
            const HttpAnswer file = client.get("/api/v1/assets/" + upload.asset + "/files/original/?version=" + upload.version,
                                               tokens[upload.user]);
            ASSERT_EQ(file.status, 200) << upload.asset;
            EXPECT_EQ(sha256Hex(file.body), upload.sha256) << upload.asset;
        }
        // An upload cut off by a kill is taken again when sent again with its key.
        for (std::size_t u = 0; u < users.size(); ++u) {
            if (!unanswered[u])
                continue;
            // The test cannot know whether the killed program had stored this upload and only its
            // answer was lost. A 201 is expected in both cases.
            const HttpAnswer retry = uploadWork(client, tokens[users[u]], unanswered[u]->fileName, unanswered[u]->bytes,
                                                UploadFields().board(board).keyed(unanswered[u]->key));
            EXPECT_EQ(retry.status, 201) << retry.body;
        }
        // Every work a list shows is whole: its current file is there with its digest.
        for (const std::string& user : users) {
            // Walks the pages until `next` is null. This also reaches works that were stored but
            // never acknowledged, which the list checked above does not contain.
            for (int page = 1;; ++page) {
                const json::object list =
                    client.get("/api/v1/assets/?scope=mine&page=" + std::to_string(page) + "&q=", tokens[user]).object();
                for (const json::value& record : list.at("results").as_array()) {
                    const json::object& version = record.as_object().at("current_version").as_object();
                    const HttpAnswer file = client.get("/api/v1/assets/" + AssetWorld::idOf(record.as_object())
                                                           + "/files/original/",
                                                       tokens[user]);
                    EXPECT_EQ(sha256Hex(file.body), version.at("sha256").as_string());
                }
                if (list.at("next").is_null())
                    break;
            }
        }
        // A polite stop must end with exit code 0, and waiting for it means the program is gone
        // before the test opens the same store.
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitForExit(), 0);
    }
    const std::unique_ptr<Store> store = openTestStore(data);
    EXPECT_EQ(store->checkIntegrity(), "ok");
    expectEveryVersionStoredWhole(*store);
}

// The peak memory of this process, which Linux reports in KiB. It never falls, so the difference
// of two calls shows how far the peak rose in between. A service running as a separate program
// would not be counted.
long maxResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Digests data handed over piece by piece, so a large file need not be in memory at once. One
// object serves one digest: hex() finishes the context, and nothing may be added after it.
class Sha256 {
public:
    // The member initializer has already created the context when this body runs.
    Sha256() { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    void add(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High half first, then low: the byte 0xa5 becomes "a5". The 32 bytes of a SHA-256
            // give 64 characters.
            text.push_back(digits[digest[i] >> 4]);
            text.push_back(digits[digest[i] & 0xf]);
        }
        return text;
    }

private:
    EVP_MD_CTX* context_ = EVP_MD_CTX_new();
};

// Opens a plain socket so that the test can send and receive a body in pieces. The text after the
// scheme is split at its last colon into address and port; the address must be numeric, since no
// name is looked up.
tcp::socket connectTo(asio::io_context& ioc, const std::string& base)
{
    const std::string rest = base.substr(std::string("http://").size());
    const std::size_t colon = rest.rfind(':');
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address(rest.substr(0, colon)),
                                 static_cast<unsigned short>(std::stoi(rest.substr(colon + 1)))));
    return socket;
}

// The content depends only on index and position, so a chunk can be made again instead of being
// kept. For index 2 and position 10 the byte is (310 + 14) % 251 = 73. Neighbouring chunks differ
// in every byte, so swapping two of them changes the digest.
std::string chunkOf(std::size_t index, std::size_t size)
{
    std::string chunk(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        chunk[i] = static_cast<char>((i * 31 + index * 7) % 251);
    return chunk;
}

TEST(AssetStreaming, ALargeWorkGoesInAndOutWithoutTheServiceHoldingIt)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("视频");
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::size_t kChunks = 300;
    std::string digest;
    {
        // The digest is needed up front because it travels as a form field ahead of the file.
        Sha256 sha;
        for (std::size_t i = 0; i < kChunks; ++i) {
            const std::string chunk = chunkOf(i, kChunk);
            sha.add(chunk.data(), chunk.size());
        }
        digest = sha.hex();
    }

    // Taken after the digest pass, so the memory that pass needed is already part of the peak.
    const long before = maxResidentKiB();
    asio::io_context ioc;
    std::string assetId;
    {
        tcp::socket socket = connectTo(ioc, world.server.baseAddress());
        const std::string boundary = "large-work-boundary";
        const auto field = [&](const std::string& name, const std::string& value) {
            return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        };
        // The text fields followed by the headers of the file part. It ends with the blank line
        // after which the raw bytes begin.
        const std::string head = field("title", "大文件") + field("category_id", board) + field("metadata", "{}")
            + field("sha256", digest) + "--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"large.mp4\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n";
        // The leading line break belongs to the boundary, not to the file, so the stored size is
        // exactly that of the chunks.
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        // The length counts head, 300 chunks of 1 MiB and tail, but not the request headers. It
        // must be exact: too large and the service waits for more, too small and the body is cut
        // short.
        const std::string request = "POST /api/v1/assets/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + alice.token
            + "\r\nIdempotency-Key: " + newUuid() + "\r\nContent-Type: multipart/form-data; boundary=\"" + boundary
            + "\"\r\nContent-Length: " + std::to_string(head.size() + kChunk * kChunks + tail.size()) + "\r\n\r\n" + head;
        asio::write(socket, asio::buffer(request));
        // Each chunk is made again and written before the next, so the test itself never holds the
        // whole work either.
        for (std::size_t i = 0; i < kChunks; ++i)
            asio::write(socket, asio::buffer(chunkOf(i, kChunk)));
        asio::write(socket, asio::buffer(tail));
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        ASSERT_EQ(response.result_int(), 201u) << response.body();
        const json::object record = json::parse(response.body()).as_object();
        assetId = AssetWorld::idOf(record);
        EXPECT_EQ(record.at("current_version").as_object().at("byte_size").as_int64(),
                  static_cast<std::int64_t>(kChunk * kChunks));
    }
    {
        tcp::socket socket = connectTo(ioc, world.server.baseAddress());
        const std::string request = "GET /api/v1/assets/" + assetId + "/files/original/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Authorization: Bearer " + alice.token + "\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        // Beast stops response bodies at 8 MiB by default, far below the 300 MiB expected here.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // Reading the header alone lets the status be checked before any body bytes need a place
        // to go.
        http::read_header(socket, buffer, parser);
        ASSERT_EQ(parser.get().result_int(), 200u);
        Sha256 sha;
        std::size_t received = 0;
        std::vector<char> chunk(1 << 16);
        while (!parser.is_done()) {
            // The parser moves this pointer and size forward as it writes, so both are set again
            // on every pass. Afterwards the size is the room left over: 1536 left of 65536 means
            // 64000 bytes arrived.
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            beast::error_code error;
            http::read(socket, buffer, parser, error);
            // need_buffer only says that the buffer is full and another pass is due; any other
            // error ends the test.
            if (error && error != http::error::need_buffer)
                FAIL() << error.message();
            const std::size_t got = chunk.size() - parser.get().body().size;
            sha.add(chunk.data(), got);
            received += got;
        }
        EXPECT_EQ(received, kChunk * kChunks);
        EXPECT_EQ(sha.hex(), digest);
    }
    // Covers both directions, since it is read after the download. The bound is 64 MiB, so holding
    // the 300 MiB work in memory even once should go well past it.
    const long grownKiB = maxResidentKiB() - before;
    EXPECT_LT(grownKiB, 64 * 1024) << "memory grew by " << grownKiB << " KiB for a " << kChunks << " MiB work";
}

} // namespace
} // namespace orvane::server::test
