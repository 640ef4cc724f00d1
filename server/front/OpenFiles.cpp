#include "front/OpenFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::server {

namespace {

// The file's size when it is still linked under a name; none once it was removed.
std::optional<std::uint64_t> linkedSize(int descriptor, boost::system::error_code& error)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error.assign(errno, boost::system::system_category());
        return std::nullopt;
    }
    if (status.st_nlink == 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

// All `size` bytes of the file; none when it reads short (it is not what its size said).
std::shared_ptr<const std::string> readWhole(int descriptor, std::uint64_t size)
{
    auto bytes = std::make_shared<std::string>(size, '\0');
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t got = ::pread(descriptor, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return nullptr;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace

OpenFile::~OpenFile()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

OpenedFile OpenFiles::open(const std::filesystem::path& path, bool unchanging, boost::system::error_code& error)
{
    error = {};
    if (unchanging) {
        std::shared_ptr<const OpenFile> kept;
        std::shared_ptr<const std::string> keptBytes;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = files_.find(path.native()); found != files_.end()) {
                kept = found->second.file;
                keptBytes = found->second.bytes;
                order_.splice(order_.begin(), order_, found->second.place);
            }
        }
        if (kept) {
            if (const std::optional<std::uint64_t> size = linkedSize(kept->descriptor(), error))
                return {std::move(kept), *size, keptBytes && keptBytes->size() == *size ? keptBytes : nullptr};
            error = {};
            std::lock_guard lock(mutex_);
            if (const auto found = files_.find(path.native()); found != files_.end() && found->second.file == kept) {
                order_.erase(found->second.place);
                files_.erase(found);
            }
        }
    }
    int descriptor = -1;
    do
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        error.assign(errno, boost::system::system_category());
        return {};
    }
    auto file = std::make_shared<const OpenFile>(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error.assign(errno, boost::system::system_category());
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        error.assign(EISDIR, boost::system::system_category());
        return {};
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    std::shared_ptr<const std::string> bytes;
    if (unchanging && size <= kSmallFile)
        bytes = readWhole(descriptor, size);
    if (unchanging && kept_ > 0) {
        std::lock_guard lock(mutex_);
        if (const auto found = files_.find(path.native()); found != files_.end()) {
            found->second.file = file;
            found->second.bytes = bytes;
            order_.splice(order_.begin(), order_, found->second.place);
        } else {
            order_.push_front(path.native());
            files_.emplace(path.native(), Kept{file, bytes, order_.begin()});
            while (files_.size() > kept_) {
                files_.erase(order_.back());
                order_.pop_back();
            }
        }
    }
    return {std::move(file), size, std::move(bytes)};
}

std::size_t OpenFiles::keptCount() const
{
    std::lock_guard lock(mutex_);
    return files_.size();
}

} // namespace orvane::server
