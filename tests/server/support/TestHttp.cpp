/*
 * Sends HTTP requests for tests and reads the answers as text or JSON. The verb helpers, the form
 * upload and signIn() all end in TestHttpClient::send(), which keeps one connection between calls,
 * opens it when needed and repeats a request once if the peer turns out to have gone. A status
 * such as 404 is an ordinary answer, while a transfer that fails throws. The JSON readers of an
 * answer return an empty value for a body they cannot use.
 */
#include "support/TestHttp.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <random>
#include <stdexcept>

namespace orvane::server::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Compares exactly, so the name must be given in lower case, as send() stores it. Of a repeated
// header the first is returned.
std::optional<std::string> HttpAnswer::header(const std::string& lowerName) const
{
    for (const auto& [name, value] : headers) {
        if (name == lowerName)
            return value;
    }
    return std::nullopt;
}

json::value HttpAnswer::json() const
{
    boost::system::error_code error;
    json::value value = json::parse(body, error);
    return error ? json::value() : value;
}

json::object HttpAnswer::object() const
{
    json::value value = json();
    return value.is_object() ? value.as_object() : json::object();
}

std::string HttpAnswer::code() const
{
    const json::object error = object();
    const json::value* code = error.if_contains("code");
    return code && code->is_string() ? std::string(code->as_string()) : std::string();
}

// The stream is bound to ioc, which is declared first so that it is destroyed last. The buffer may
// hold bytes read past one answer, so it lives as long as the connection does.
struct TestHttpClient::Connection {
    asio::io_context ioc;
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    bool open = false;
};

TestHttpClient::TestHttpClient(std::string baseAddress) : base_(std::move(baseAddress)), connection_(std::make_unique<Connection>())
{
    const std::string prefix = "http://";
    if (base_.rfind(prefix, 0) != 0)
        throw std::invalid_argument("only http:// in tests: " + base_);
    const std::string rest = base_.substr(prefix.size());
    const std::size_t colon = rest.rfind(':');
    host_ = rest.substr(0, colon);
    port_ = rest.substr(colon + 1);
}

// Defined here, where Connection is complete, because unique_ptr needs the whole type to delete
// it.
TestHttpClient::~TestHttpClient() = default;

HttpAnswer TestHttpClient::send(const HttpCall& call)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection& c = *connection_;
        // Nothing is opened before the first request. Bytes left from an earlier connection are
        // cleared, or they would be read as the start of the next answer.
        if (!c.open) {
            asio::ip::tcp::resolver resolver(c.ioc);
            c.stream.connect(resolver.resolve(host_, port_));
            c.buffer.clear();
            c.open = true;
        }
        http::request<http::string_body> request(http::string_to_verb(call.method), call.target, 11);
        request.set(http::field::host, host_ + ":" + port_);
        request.keep_alive(true);
        if (!call.token.empty())
            request.set(http::field::authorization, "Bearer " + call.token);
        // set() replaces, so a header given by the call wins over the host and token set above.
        // When the block below runs, contentType wins in turn over a content type given here.
        for (const auto& [name, value] : call.headers)
            request.set(name, value);
        if (!call.body.empty() || (call.method != "GET" && call.method != "HEAD")) {
            request.set(http::field::content_type, call.contentType);
            request.body() = call.body;
        }
        // Derives Content-Length from the body, so it must come after the body is assigned.
        request.prepare_payload();
        c.stream.expires_after(std::chrono::seconds(60));
        beast::error_code error;
        http::write(c.stream, request, error);
        http::response_parser<http::string_body> parser;
        // Lifts Beast's default limit on a response body, which a large download could exceed.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // Without the skip, reading a HEAD's answer would wait for Content-Length bytes that never
        // come.
        parser.skip(call.method == "HEAD"); // its head says what a GET's body would be
        if (!error)
            http::read(c.stream, c.buffer, parser, error);
        if (error) {
            // A kept-alive connection the server closed meanwhile: once more on a new one.
            c.stream.close();
            c.open = false;
            // Only the first attempt is repeated, and only for errors that mean the peer has gone;
            // the same error on the second attempt throws.
            if (attempt == 0 && (error == http::error::end_of_stream || error == asio::error::connection_reset
                                 || error == asio::error::broken_pipe || error == asio::error::eof))
                continue;
            throw std::runtime_error("HTTP " + call.method + " " + call.target + ": " + error.message());
        }
        const auto& response = parser.get();
        HttpAnswer answer;
        answer.status = static_cast<int>(response.result_int());
        for (const auto& field : response) {
            std::string name(field.name_string());
            for (char& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            answer.headers.emplace_back(name, std::string(field.value()));
        }
        answer.body = response.body();
        // The server will close after this answer, so the next call has to open a new connection.
        if (!response.keep_alive()) {
            c.stream.close();
            c.open = false;
        }
        return answer;
    }
    // The second pass can only return or throw, so control does not get here.
    throw std::runtime_error("unreachable");
}

HttpAnswer TestHttpClient::get(const std::string& target, const std::string& token)
{
    return send(HttpCall{"GET", target, {}, {}, token, {}});
}

HttpAnswer TestHttpClient::post(const std::string& target, const json::value& body, const std::string& token)
{
    return send(HttpCall{"POST", target, json::serialize(body), "application/json; charset=utf-8", token, {}});
}

HttpAnswer TestHttpClient::patch(const std::string& target, const json::value& body, const std::string& token)
{
    return send(HttpCall{"PATCH", target, json::serialize(body), "application/json; charset=utf-8", token, {}});
}

HttpAnswer TestHttpClient::put(const std::string& target, const json::value& body, const std::string& token)
{
    return send(HttpCall{"PUT", target, json::serialize(body), "application/json; charset=utf-8", token, {}});
}

HttpAnswer TestHttpClient::del(const std::string& target, const std::string& token, const json::value& body)
{
    return send(HttpCall{"DELETE", target, json::serialize(body), "application/json; charset=utf-8", token, {}});
}

std::pair<std::string, std::string> multipartBody(const std::vector<TestHttpClient::Part>& parts)
{
    std::mt19937_64 random(std::random_device{}());
    // A random 64-bit number makes it unlikely that the boundary occurs inside an uploaded file,
    // where it would end the part early.
    const std::string boundary = "boundary" + std::to_string(random());
    std::string body;
    for (const TestHttpClient::Part& part : parts) {
        body += "--" + boundary + "\r\n";
        // With boundary B, a part named "a" holding "x" becomes --B, this header line, an empty
        // line and x; --B-- ends the body. Names go in unescaped, so they must hold no quote or
        // line break.
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.fileName)
            body += "; filename=\"" + *part.fileName + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {boundary, body};
}

HttpAnswer TestHttpClient::postForm(const std::string& target, const std::vector<Part>& parts, const std::string& token,
                                    const std::vector<std::pair<std::string, std::string>>& headers)
{
    auto [boundary, body] = multipartBody(parts);
    return send(HttpCall{"POST", target, body, "multipart/form-data; boundary=\"" + boundary + "\"", token, headers});
}

std::string signIn(TestHttpClient& client, const std::string& identifier, const std::string& password, HttpAnswer* answer)
{
    HttpAnswer reply = client.post("/api/v1/auth/login/", json::object{{"identifier", identifier}, {"password", password}});
    // Filled before the status is checked, so that a caller can examine a refused sign-in.
    if (answer)
        *answer = reply;
    if (reply.status != 200)
        return {};
    const json::object object = reply.object();
    const json::value* token = object.if_contains("access_token");
    return token && token->is_string() ? std::string(token->as_string()) : std::string();
}

} // namespace orvane::server::test
