/*
 * Turns a command's arguments into named values, switched-on flags and plain words, then fills the
 * gaps from a configuration file. The constructor reads the whole command line first and only then
 * calls readConfigFile, so what was typed is already in place and is kept. Values taken from the
 * file also leave their file and line in a process-wide record. withConfigOrigin later looks up an
 * option named in an error message in that record, to point at the line to correct.
 */
#include "app/Options.h"

#include <cctype>
#include <fstream>

namespace orvane::server {
namespace {

// Where each option read from the configuration file came from ("FILE:LINE"). A process runs one
// command and reads at most one file, so the record is the process's.
std::map<std::string, std::string>& configOrigins()
{
    // Lives until the process ends and has no lock, so reading options from several threads at
    // once would race.
    static std::map<std::string, std::string> origins;
    return origins;
}

std::string trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

Options::Options(const std::vector<std::string>& arguments, const std::set<std::string>& valued,
                 const std::set<std::string>& flags)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!argument.starts_with("--")) {
            words_.push_back(argument);
            continue;
        }
        std::string name = argument.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first equals sign: --url=a=b gives the name url and the value a=b.
        if (const std::size_t equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (flags.count(name)) {
            if (inlineValue)
                throw UsageError("--" + name + " takes no value");
            flags_.insert(name);
        } else if (valued.count(name)) {
            if (inlineValue) {
                // Given twice on the command line, an option keeps its last value.
                values_[name] = *inlineValue;
            } else {
                if (i + 1 >= arguments.size())
                    throw UsageError("--" + name + " needs a value");
                // Takes the next argument whatever it looks like, even one starting with --, and
                // steps past it.
                values_[name] = arguments[++i];
            }
        } else {
            throw UsageError("unknown option --" + name);
        }
    }
    if (valued.count("config") != 0)
        if (const std::optional<std::string> file = value("config"))
            readConfigFile(*file, valued, flags);
}

void Options::readConfigFile(const std::string& path, const std::set<std::string>& valued,
                             const std::set<std::string>& flags)
{
    std::ifstream in(path);
    if (!in)
        throw ConfigFileError("cannot read the configuration file " + path);
    std::map<std::string, int> seen;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number);
        const std::string text = trimmed(line);
        // A "#" starts a comment only at the start of a line: values (URLs) may hold one.
        if (text.empty() || text.front() == '#')
            continue;
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            throw ConfigFileError(where + ": expected key = value");
        const std::string key = trimmed(text.substr(0, equals));
        const std::string setting = trimmed(text.substr(equals + 1));
        // A config key is refused even though it is a valued option, so one file cannot pull in
        // another.
        if (key == "config" || (valued.count(key) == 0 && flags.count(key) == 0))
            throw ConfigFileError(where + ": unknown key " + (key.empty() ? "(empty)" : key));
        if (const auto [first, inserted] = seen.emplace(key, number); !inserted)
            throw ConfigFileError(where + ": " + key + " is set twice (first on line " + std::to_string(first->second) + ")");
        if (flags.count(key) != 0) {
            if (setting != "true" && setting != "false")
                throw ConfigFileError(where + ": " + key + " is true or false, not \"" + setting + "\"");
            // false adds nothing, so it cannot switch off a flag given on the command line.
            if (setting == "true")
                flags_.insert(key);
            continue;
        }
        if (setting.empty())
            throw ConfigFileError(where + ": " + key + " needs a value");
        // The command line wins over the file.
        if (values_.emplace(key, setting).second)
            configOrigins()[key] = where;
    }
    // getline stops at the end of the file and on a read error alike; bad() tells a half-read file
    // from a complete one.
    if (in.bad())
        throw ConfigFileError("cannot read the configuration file " + path);
}

std::optional<std::string> Options::value(const std::string& name) const
{
    const auto found = values_.find(name);
    if (found == values_.end())
        return std::nullopt;
    return found->second;
}

std::string Options::required(const std::string& name) const
{
    const std::optional<std::string> found = value(name);
    // An empty value, as from --name=, counts as missing here, while value() returns it.
    if (!found || found->empty())
        throw UsageError("--" + name + " is required");
    return *found;
}

std::string withConfigOrigin(const std::string& message)
{
    for (std::size_t at = message.find("--"); at != std::string::npos; at = message.find("--", at + 2)) {
        std::size_t end = at + 2;
        while (end < message.size() && (std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '-'))
            ++end;
        const auto origin = configOrigins().find(message.substr(at + 2, end - at - 2));
        if (origin != configOrigins().end())
            return origin->second + ": " + message;
        // The first real option name decides: if its value did not come from the file, later names
        // are not tried. A bare -- has no name, so the search goes on.
        if (end > at + 2)
            return message;
    }
    return message;
}

} // namespace orvane::server
