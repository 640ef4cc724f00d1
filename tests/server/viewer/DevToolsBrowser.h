#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::server::test {

// A visitor's link, as DevTools holds a tab's network to it.
struct LinkConditions {
    double megabitsPerSecond = 0.0; // each way
    double roundTripMs = 0.0;
};

// A script run before a page's own that names a graphics card where the browser's WebGL is drawn
// by the processor (as headless chromium's is): the page then draws as on a machine with a card.
inline constexpr const char* kGraphicsCardScript =
    "(() => { const own = WebGL2RenderingContext.prototype.getParameter; "
    "WebGL2RenderingContext.prototype.getParameter = function (name) { const value = own.call(this, name); "
    "return typeof value === 'string' && /SwiftShader/i.test(value) ? 'A graphics card' : value; }; })();";

// Debian's chromium, headless, driven over its DevTools pipe as a visitor's browser: a tab opens
// a page and scripts run in it, each answer awaited. A browser that stops answering fails the test
// after `bound` (a hang, not a timing).
class DevToolsBrowser {
public:
    // `arguments`: the browser's command line before the pipe's own switch.
    explicit DevToolsBrowser(std::vector<std::string> arguments, std::chrono::seconds bound = std::chrono::seconds(180));
    ~DevToolsBrowser();
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    // Opens `url` in a new tab of this size, asking for pages in `language` (the browser's own when
    // empty), with `firstScript` run before any of the page's own, over `link` when given, and
    // waits for its load event; the tab's session.
    std::string open(const std::string& url, int width = 1000, int height = 800, const std::string& language = {},
                     const std::string& firstScript = {}, const std::optional<LinkConditions>& link = std::nullopt);
    // Opens `url` in a new tab of this size with `html` as its answer (given by the browser's own
    // request interception, so the page has the address's origin) and waits for its load event.
    std::string openServed(const std::string& url, const std::string& html, int width = 1000, int height = 800);
    // The value of `expression` in the tab, awaited when it is a promise; throws with the page's
    // own text when it throws.
    boost::json::value evaluate(const std::string& session, const std::string& expression);
    // A command's result; throws with the browser's text when it refuses.
    boost::json::object call(const std::string& method, boost::json::object params = {}, const std::string& session = {});
    // Waits for an event of the session (the first one not yet taken; the browser's own with an
    // empty session); its parameters.
    boost::json::object waitForEvent(const std::string& session, const std::string& method);
    // The parameters of every `method` event of the session until an `until` event comes.
    std::vector<boost::json::object> eventsUntil(const std::string& session, const std::string& method,
                                                 const std::string& until);
    // What it wrote to stderr.
    std::string errorOutput() const;

private:
    boost::json::object nextMessage();
    std::string newTab(int width, int height);

    int pid_ = -1;
    int commands_ = -1; // we write, it reads (its fd 3)
    int answers_ = -1;  // it writes (its fd 4), we read
    std::chrono::seconds bound_;
    std::filesystem::path errorFile_;
    std::string pending_;
    std::deque<boost::json::object> events_;
    std::int64_t nextId_ = 1;
};

} // namespace orvane::server::test
