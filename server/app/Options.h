#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::server {

// Options of one command: "--name value" pairs, "--flag" switches and the words in between.
// When "config" is one of `valued` and given, the file it names supplies every option the command
// line leaves out: "key = value" lines ("name = true" for a flag), "#" comment lines, blank lines.
class Options {
public:
    // `flags` take no value; every other "--name" takes the next argument.
    Options(const std::vector<std::string>& arguments, const std::set<std::string>& valued,
            const std::set<std::string>& flags);

    std::optional<std::string> value(const std::string& name) const;
    std::string required(const std::string& name) const;
    bool flag(const std::string& name) const { return flags_.count(name) != 0; }
    const std::vector<std::string>& words() const { return words_; }

private:
    void readConfigFile(const std::string& path, const std::set<std::string>& valued,
                        const std::set<std::string>& flags);

    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> words_;
};

// A usage error: the message goes to stderr with exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A fault in the configuration file: its message names the file and the line.
class ConfigFileError : public UsageError {
public:
    using UsageError::UsageError;
};

// `message` with "FILE:LINE: " before it when the first option it names ("--name") took its
// value from the configuration file this process read; unchanged otherwise.
std::string withConfigOrigin(const std::string& message);

} // namespace orvane::server
