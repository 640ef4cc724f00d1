#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::server::test {

namespace json = boost::json;

// One answer, as a test reads it.
struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case
    std::string body;

    std::optional<std::string> header(const std::string& lowerName) const;
    // The body as JSON; null when it is not JSON.
    json::value json() const;
    json::object object() const; // empty when not an object
    std::string code() const;    // "code" of an error body
};

struct HttpCall {
    std::string method = "GET";
    std::string target; // path and query, as sent
    std::string body;
    std::string contentType = "application/json";
    std::string token; // bearer
    std::vector<std::pair<std::string, std::string>> headers;
};

// A blocking HTTP/1.1 client on one kept-alive connection to 127.0.0.1 (reconnecting when the
// server closed it), for tests only.
class TestHttpClient {
public:
    explicit TestHttpClient(std::string baseAddress);
    ~TestHttpClient();
    TestHttpClient(const TestHttpClient&) = delete;
    TestHttpClient& operator=(const TestHttpClient&) = delete;

    HttpAnswer send(const HttpCall& call);
    HttpAnswer get(const std::string& target, const std::string& token = {});
    HttpAnswer post(const std::string& target, const json::value& body, const std::string& token = {});
    HttpAnswer patch(const std::string& target, const json::value& body, const std::string& token = {});
    HttpAnswer put(const std::string& target, const json::value& body, const std::string& token = {});
    HttpAnswer del(const std::string& target, const std::string& token = {}, const json::value& body = json::object{});

    struct Part {
        std::string name;
        std::string value;
        std::optional<std::string> fileName;
    };
    // A multipart/form-data POST, as the client sends uploads.
    HttpAnswer postForm(const std::string& target, const std::vector<Part>& parts, const std::string& token = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

    const std::string& baseAddress() const { return base_; }

private:
    struct Connection;
    std::string base_;
    std::string host_;
    std::string port_;
    std::unique_ptr<Connection> connection_;
};

// A multipart body and its boundary.
std::pair<std::string, std::string> multipartBody(const std::vector<TestHttpClient::Part>& parts);

// Signs in through the routes; the access token, or "" (the answer is in `answer`).
std::string signIn(TestHttpClient& client, const std::string& identifier, const std::string& password,
                   HttpAnswer* answer = nullptr);

} // namespace orvane::server::test
