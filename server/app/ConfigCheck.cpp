/*
 * Tests the host before serving: the data folder, the embedded store file in it and the worker
 * program, changing nothing on disk. checkServeSetup runs the folder test first and then the
 * worker test, and the first fault ends the run as a runtime_error. When the folder exists but is
 * refused, the errno of the failed access goes to folderProblem, which turns it into advice.
 * checkListenAddress stands apart and reports a bad option value as a UsageError.
 */
#include "app/ConfigCheck.h"

#include "app/Options.h"

#include <boost/asio/ip/address.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvane::server {

namespace fs = std::filesystem;

namespace {

bool accessible(const fs::path& path, int mode) { return ::access(path.c_str(), mode) == 0; }

void checkDataFolder(const fs::path& data, bool externalStore)
{
    std::error_code error;
    if (fs::exists(data, error)) {
        if (!fs::is_directory(data, error))
            throw std::runtime_error("the data folder " + data.string() + " is not a folder");
        // Opening files in a folder needs search permission (X) on it as well. errno is passed on
        // at once, before another system call can replace it.
        if (!accessible(data, R_OK | W_OK | X_OK))
            throw std::runtime_error(folderProblem(data, errno));
        // With an external store this file is not looked at, and a store file that is not there
        // yet is no fault either.
        const fs::path database = data / "orvane.db";
        if (!externalStore && fs::exists(database, error) && !accessible(database, R_OK | W_OK))
            throw std::runtime_error("the store " + database.string() + " is not readable and writable by this user");
        return;
    }
    // serve creates it: the nearest folder that is there must let this user do so.
    fs::path parent = data.parent_path();
    // Climbs to the nearest existing ancestor: for /srv/a/data with only /srv present it stops at
    // /srv. The root is its own parent, so the last test keeps the loop from running forever.
    while (!parent.empty() && !fs::exists(parent, error) && parent != parent.parent_path())
        parent = parent.parent_path();
    if (!fs::is_directory(parent, error) || !accessible(parent, W_OK | X_OK))
        throw std::runtime_error("the data folder " + data.string() + " is missing and cannot be created in "
                                 + parent.string());
}

std::string modeText(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

} // namespace

std::string folderProblem(const fs::path& folder, int error)
{
    if (error == EROFS)
        return folder.string() + " is on a read-only file system; orvane-server writes its data there";
    if (error != EACCES && error != EPERM)
        return "cannot use " + folder.string() + ": " + std::strerror(error);
    const std::string self = "orvane-server runs as uid " + std::to_string(::geteuid());
    struct stat status {};
    // stat needs search permission only on the folders above, so a failure here points above the
    // folder and not at its own mode.
    if (::stat(folder.c_str(), &status) != 0)
        return self + " and may not reach " + folder.string() + ": " + std::strerror(errno)
            + " (a folder above it keeps this user out)";
    const unsigned mode = static_cast<unsigned>(status.st_mode & 07777);
    if (status.st_uid == ::geteuid()) {
        // Its own folder: the owner's bits of its mode are what stop it.
        if ((mode & 0700u) != 0700u)
            return folder.string() + " belongs to this user (uid " + std::to_string(status.st_uid) + ") but its mode "
                + modeText(mode) + " does not let its owner write in it: give it mode 0700 (chmod 700 "
                + folder.string() + ")";
        // Mode 0500 is caught above; mode 0700 gets here, so something other than the owner's mode
        // bits refuses the write.
        return self + " and may not write in " + folder.string() + " (mode " + modeText(mode)
            + "), though it owns it: look at its access lists and the security settings of the service";
    }
    // A uid without an account entry gives null; the message then names the number alone.
    const passwd* entry = ::getpwuid(status.st_uid);
    const std::string owner = (entry ? std::string(entry->pw_name) + " " : std::string()) + "(uid "
        + std::to_string(status.st_uid) + "), mode " + modeText(mode);
    return self + " and may not write in " + folder.string() + ", which belongs to " + owner
        + ": run it as the folder's owner, or give the folder to this user";
}

void checkListenAddress(const std::string& host, const std::string& option)
{
    // With an error_code, make_address reports a bad address instead of throwing, so it can become
    // a UsageError.
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    if (error)
        throw UsageError(option + " wants an IP address or localhost, not " + host);
}

void checkServeSetup(const fs::path& data, bool externalStore, const fs::path& worker)
{
    checkDataFolder(data, externalStore);
    std::error_code fileError;
    if (!fs::is_regular_file(worker, fileError) || !accessible(worker, X_OK))
        throw std::runtime_error("the worker " + worker.string() + " is missing or not executable (--worker)");
}

} // namespace orvane::server
