/*
 * Starts a browser as a child process and speaks the DevTools protocol with it over two pipes, one
 * JSON message at a time, each ended by a zero byte. Commands go out through call(), which reads
 * until the answer with its own id arrives. Events read on the way are kept in events_, where
 * waitForEvent() and eventsUntil() look before they read further. Reading passes through
 * nextMessage(), which keeps bytes beyond the current message in pending_. The tab helpers are
 * sequences of such calls, tied to a tab by its session id.
 */
#include "viewer/DevToolsBrowser.h"

#include "contract/Secrets.h"
#include "support/TestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace orvane::server::test {

namespace json = boost::json;

namespace {

// The process id keeps parallel test processes apart and the counter keeps browsers within one
// process apart: process 4711 gets "orvane-devtools-4711-1.log", then
// "orvane-devtools-4711-2.log".
std::filesystem::path scratchFile()
{
    static int counter = 0;
    return std::filesystem::temp_directory_path()
        / ("orvane-devtools-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log");
}

} // namespace

DevToolsBrowser::DevToolsBrowser(std::vector<std::string> arguments, std::chrono::seconds bound)
    : bound_(bound), errorFile_(scratchFile())
{
    int toBrowser[2];
    int fromBrowser[2];
    // Close-on-exec keeps these descriptors out of programs started later. The copies that dup2
    // makes on 3 and 4 do not inherit the flag, so they survive the exec.
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // With this switch chromium reads commands from descriptor 3 and writes answers and events to
    // 4, which is why the child places the pipe ends there.
    arguments.push_back("--remote-debugging-pipe");
    arguments.push_back("about:blank");
    pid_ = ::fork();
    if (pid_ == 0) {
        // Its own process group, so that its helpers end with it.
        ::setpgid(0, 0);
        // Out of the way of 3 and 4 first, whatever numbers the pipes got.
        const int readEnd = ::fcntl(toBrowser[0], F_DUPFD, 10);
        const int writeEnd = ::fcntl(fromBrowser[1], F_DUPFD, 10);
        ::dup2(readEnd, 3);
        ::dup2(writeEnd, 4);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(err, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Does not return: the child either becomes the browser or ends with 127, so it never runs
        // the parent's code below.
        execProgram(std::move(arguments));
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    commands_ = toBrowser[1];
    answers_ = fromBrowser[0];
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

// Asks the browser to close, waits up to 30 seconds, then kills its whole process group. The child
// is reaped before the pipes are closed and the output file is removed.
DevToolsBrowser::~DevToolsBrowser()
{
    if (pid_ > 0) {
        // Id 0 cannot be mistaken for a command of call(), whose ids start at 1. The extra byte
        // written is the string's terminating zero, which ends the message.
        const std::string close = R"({"id":0,"method":"Browser.close"})";
        [[maybe_unused]] const ssize_t written = ::write(commands_, close.c_str(), close.size() + 1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs, and its pid once it has been
        // reaped.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::close(commands_);
    ::close(answers_);
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove(errorFile_, ignored);
}

// Reads the file afresh on each call, so it also works while the browser runs. The child's stdout
// goes to the same file.
std::string DevToolsBrowser::errorOutput() const
{
    std::ifstream in(errorFile_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the next complete message, event or answer, in the order sent. Throws when the bound
// passes, the pipe ends or the text is no JSON object. The bound starts anew for each message, so
// a caller that skips many messages may wait longer in total.
json::object DevToolsBrowser::nextMessage()
{
    const auto until = std::chrono::steady_clock::now() + bound_;
    for (;;) {
        // One read may bring several messages or part of one. With `{a}`, a zero byte and `{b`
        // pending, `{a}` is taken and `{b` stays until the rest arrives.
        if (const std::size_t end = pending_.find('\0'); end != std::string::npos) {
            const std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            boost::system::error_code error;
            json::value value = json::parse(text, error);
            if (error || !value.is_object())
                throw std::runtime_error("the browser sent no JSON object: " + text.substr(0, 200));
            return std::move(value.as_object());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("the browser did not answer: " + errorOutput().substr(0, 2000));
        pollfd wait{answers_, POLLIN, 0};
        // Waits at most a second at a time. A timeout or an interrupted poll goes round again,
        // where the deadline is checked.
        if (::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) <= 0)
            continue;
        char buffer[65536];
        const ssize_t read = ::read(answers_, buffer, sizeof buffer);
        if (read <= 0)
            throw std::runtime_error("the browser ended: " + errorOutput().substr(0, 2000));
        pending_.append(buffer, static_cast<std::size_t>(read));
    }
}

json::object DevToolsBrowser::call(const std::string& method, json::object params, const std::string& session)
{
    const std::int64_t id = nextId_++;
    json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty())
        message["sessionId"] = session;
    const std::string text = json::serialize(message);
    // The terminating zero is sent too: a text of 10 characters takes 11 bytes, so the loop still
    // runs when sent is 10 and stops at 11. A pipe may accept only part of a write.
    for (std::size_t sent = 0; sent <= text.size();) {
        const ssize_t written = ::write(commands_, text.c_str() + sent, text.size() + 1 - sent);
        if (written <= 0)
            throw std::runtime_error("the browser's pipe closed");
        sent += static_cast<std::size_t>(written);
    }
    for (;;) {
        json::object answer = nextMessage();
        const json::value* answered = answer.if_contains("id");
        if (!answered) {
            events_.push_back(std::move(answer));
            continue;
        }
        // An answer to another id is dropped, since nobody waits for it: each call blocks until
        // its own answer.
        if (!answered->is_int64() || answered->as_int64() != id)
            continue;
        if (const json::value* error = answer.if_contains("error"))
            throw std::runtime_error(method + " failed: " + json::serialize(*error));
        const json::value* result = answer.if_contains("result");
        return result && result->is_object() ? result->as_object() : json::object{};
    }
}

namespace {

bool isEvent(const json::object& event, const std::string& session, const std::string& method)
{
    const json::value* name = event.if_contains("method");
    if (!name || !name->is_string() || name->as_string() != method)
        return false;
    const json::value* of = event.if_contains("sessionId");
    // A tab's events carry its session id and the browser's own carry none, so an empty session
    // matches only events without one.
    return session.empty() ? !of : of && of->is_string() && of->as_string() == session;
}

json::object paramsOf(const json::object& event)
{
    const json::value* params = event.if_contains("params");
    return params && params->is_object() ? params->as_object() : json::object{};
}

} // namespace

// The queue comes first because the event may have been read already while call() waited for an
// answer, as a load event can be before the answer to Page.navigate. Events that do not match stay
// queued in arrival order.
json::object DevToolsBrowser::waitForEvent(const std::string& session, const std::string& method)
{
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (isEvent(*it, session, method)) {
            // Copied out before the erase, which destroys the event.
            json::object params = paramsOf(*it);
            events_.erase(it);
            return params;
        }
    }
    for (;;) {
        json::object message = nextMessage();
        if (message.contains("id"))
            continue;
        if (isEvent(message, session, method))
            return paramsOf(message);
        events_.push_back(std::move(message));
    }
}

// Takes matching events out of the queue, then from the pipe, up to and including the `until`
// event, whose parameters are not returned. Events queued behind it remain for later waits, as do
// those of other sessions or methods.
std::vector<json::object> DevToolsBrowser::eventsUntil(const std::string& session, const std::string& method,
                                                       const std::string& until)
{
    std::vector<json::object> found;
    for (auto it = events_.begin(); it != events_.end();) {
        if (isEvent(*it, session, until)) {
            events_.erase(it);
            return found;
        }
        if (isEvent(*it, session, method)) {
            found.push_back(paramsOf(*it));
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
    for (;;) {
        json::object message = nextMessage();
        if (message.contains("id"))
            continue;
        if (isEvent(message, session, until))
            return found;
        if (isEvent(message, session, method))
            found.push_back(paramsOf(message));
        else
            events_.push_back(std::move(message));
    }
}

std::string DevToolsBrowser::newTab(int width, int height)
{
    const json::object target = call("Target.createTarget", {{"url", "about:blank"}});
    const std::string targetId(target.at("targetId").as_string());
    // Flattened sessions share this one pipe and mark their messages with a top-level sessionId,
    // which call() and isEvent() rely on.
    const json::object attached = call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
    const std::string session(attached.at("sessionId").as_string());
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session);
    return session;
}

// Headers, link conditions and the first script are set before the navigation so that they apply
// from the page's first request on.
std::string DevToolsBrowser::open(const std::string& url, int width, int height, const std::string& language,
                                  const std::string& firstScript, const std::optional<LinkConditions>& link)
{
    const std::string session = newTab(width, height);
    if (!language.empty() || link)
        call("Network.enable", {}, session);
    if (!language.empty())
        call("Network.setExtraHTTPHeaders", {{"headers", {{"Accept-Language", language}}}}, session);
    if (link) {
        // The protocol wants bytes per second: 20 megabits become 20 * 1e6 / 8 = 2,500,000.
        const double bytesPerSecond = link->megabitsPerSecond * 1e6 / 8;
        call("Network.emulateNetworkConditions",
             {{"offline", false}, {"latency", link->roundTripMs}, {"downloadThroughput", bytesPerSecond},
              {"uploadThroughput", bytesPerSecond}},
             session);
    }
    // Without this the tab reports no Page events and the wait for the load event below would run
    // into the bound.
    call("Page.enable", {}, session);
    if (!firstScript.empty())
        call("Page.addScriptToEvaluateOnNewDocument", {{"source", firstScript}}, session);
    call("Page.navigate", {{"url", url}}, session);
    waitForEvent(session, "Page.loadEventFired");
    return session;
}

std::string DevToolsBrowser::openServed(const std::string& url, const std::string& html, int width, int height)
{
    const std::string session = newTab(width, height);
    call("Page.enable", {}, session);
    // Must be in force before the script changes the address, or the request would go to the
    // network.
    call("Fetch.enable", {{"patterns", json::array{json::object{{"urlPattern", url}, {"requestStage", "Request"}}}}}, session);
    // Page.navigate answers only once the answer comes: the tab is sent there by a script instead.
    evaluate(session, "location.href = " + json::serialize(json::value(url)) + "; true");
    const json::object paused = waitForEvent(session, "Fetch.requestPaused");
        call("Fetch.fulfillRequest",
         {{"requestId", paused.at("requestId")},
          {"responseCode", 200},
          {"responseHeaders", json::array{json::object{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}}}},
          {"body", base64(html)}},
         session);
    waitForEvent(session, "Page.loadEventFired");
    // Ends the interception, so later requests for this address are no longer held waiting for an
    // answer.
    call("Fetch.disable", {}, session);
    return session;
}

json::value DevToolsBrowser::evaluate(const std::string& session, const std::string& expression)
{
    const json::object answer = call(
        "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    // A script that throws still gets a normal protocol answer, with exceptionDetails inside the
    // result, so call() does not report it.
    if (const json::value* thrown = answer.if_contains("exceptionDetails"))
        throw std::runtime_error("the page threw: " + json::serialize(*thrown));
    const json::value* result = answer.if_contains("result");
    if (!result || !result->is_object())
        return nullptr;
    const json::value* value = result->as_object().if_contains("value");
    // An undefined result has no value member and comes back as null, just like a real null.
    return value ? *value : json::value(nullptr);
}

} // namespace orvane::server::test
