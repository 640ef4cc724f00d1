#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvane::server {

// A file open for reading, closed when the last reply sending it lets it go. Replies read it at
// their own offsets (pread, sendfile), so many may share it at once.
class OpenFile {
public:
    explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

// An open file and its size when it was asked for; a small unchanging file's bytes too.
struct OpenedFile {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t size = 0;
    std::shared_ptr<const std::string> bytes;
};

// Opens files for replies. Files that never change under their name (the store's, named by their
// digest) stay open for the next reply of the same name: a room of viewers asking for the same
// pages costs no path look-up, open and close each. The bytes of small ones are kept too, to go
// out with the head in one write. A kept file found unlinked (the store removed it, or another
// took its name) is opened afresh; the least recently asked are closed past `kept`.
class OpenFiles {
public:
    static constexpr std::uint64_t kSmallFile = 64 << 10;

    explicit OpenFiles(std::size_t kept) : kept_(kept) {}

    // `unchanging`: the file's bytes never change under this name, so it may be kept open.
    OpenedFile open(const std::filesystem::path& path, bool unchanging, boost::system::error_code& error);

    std::size_t keptCount() const;

private:
    using Order = std::list<std::string>;
    struct Kept {
        std::shared_ptr<const OpenFile> file;
        std::shared_ptr<const std::string> bytes;
        Order::iterator place;
    };

    const std::size_t kept_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Kept> files_;
    Order order_; // most recently asked first
};

} // namespace orvane::server
