/*
 * Turns incoming bytes into a file named by its own SHA-256. IncomingFile hashes the bytes and
 * writes them to a file under tmp; FileStore::keep() then finishes, closes and renames that file
 * to the path its digest gives, so the final name appears only once the contents are synced. Until
 * it is marked as kept, the temporary belongs to its IncomingFile, whose destructor removes it.
 * Failed writes reach the caller as StoreError, while find() and remove() treat a malformed digest
 * or a filesystem error as nothing there.
 */
#include "store/FileStore.h"

#include "store/Database.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvane::server {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failErrno(int error, const std::string& what)
{
    const std::string message = what + ": " + std::strerror(error);
    if (error == ENOSPC || error == EDQUOT)
        throw StoreError(StoreError::Kind::Full, message);
    // A folder of the wrong mode or owner, a read-only or failing disk, a path that is not a
    // folder: the files cannot be written until an administrator mends it.
    throw StoreError(StoreError::Kind::NotWritable, message);
}

std::string hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

} // namespace

struct IncomingFile::Digest {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Digest() { EVP_MD_CTX_free(context); }
};

IncomingFile::IncomingFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd), digest_(std::make_unique<Digest>())
{
    if (!digest_->context || EVP_DigestInit_ex(digest_->context, EVP_sha256(), nullptr) != 1)
        throw StoreError(StoreError::Kind::Other, "SHA-256 is not available");
}

IncomingFile::~IncomingFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Still false when keep() threw, so the temporary goes then too. The error_code overload keeps
    // a failed removal from throwing out of the destructor.
    if (!kept_) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

void IncomingFile::write(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    EVP_DigestUpdate(digest_->context, bytes, size);
    // One call may take fewer bytes than asked: of 10 it may take 6, and the next round writes the
    // other 4. The digest already has the whole block.
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failErrno(errno, "cannot write a stored file");
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        size_ += written;
    }
}

void IncomingFile::finish()
{
    // A filled digest marks the file as finished. The context cannot be finalised twice, so this
    // lets a caller finish early to read the digest and keep() call it again.
    if (!sha256_.empty())
        return;
    // Synced before the digest is set: when this fails the file stays unfinished and keep() does
    // not reach its rename.
    if (::fsync(fd_) != 0)
        failErrno(errno, "cannot sync a stored file");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_->context, digest.data(), &length);
    sha256_ = hex(digest.data(), length);
}

FileStore::FileStore(fs::path root) : root_(std::move(root))
{
    fs::create_directories(root_ / "tmp");
}

std::unique_ptr<IncomingFile> FileStore::create()
{
    std::string pattern = (root_ / "tmp" / "incoming-XXXXXX").string();
    // The X's are replaced in place, so pattern holds the real name afterwards.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        failErrno(errno, "cannot create a temporary file");
    return std::unique_ptr<IncomingFile>(new IncomingFile(fs::path(pattern), fd));
}

void FileStore::checkWritable()
{
    // The temporary object ends with this statement and was not kept, so its file is closed and
    // removed here.
    create()->write("r", 1);
    // Named as no kept file's folder is (two hex digits); an empty one a crash left is harmless.
    std::string probe = (root_ / ".writable-XXXXXX").string();
    if (!::mkdtemp(probe.data()))
        failErrno(errno, "cannot create a folder in " + root_.string());
    ::rmdir(probe.c_str());
}

fs::path FileStore::pathOf(std::string_view sha256) const
{
    // Written out rather than joined piece by piece: a room of viewers asks for it with each page.
    std::string path = root_.native();
    path.reserve(path.size() + sha256.size() + 8);
    const auto join = [&path](std::string_view piece) {
        if (!path.empty() && path.back() != '/')
            path += '/';
        path.append(piece);
    };
    // Below "/data", a digest starting "ab12" gives "/data/ab/12/ab12...". Text shorter than two
    // characters makes the second substr throw; find() and remove() check the digest first.
    join(sha256.substr(0, 2));
    join(sha256.substr(2, 2));
    join(sha256);
    return fs::path(std::move(path));
}

std::string FileStore::keep(IncomingFile& file)
{
    file.finish();
    if (file.fd_ >= 0) {
        ::close(file.fd_);
        file.fd_ = -1;
    }
    const fs::path target = pathOf(file.sha256());
    std::error_code error;
    if (fs::exists(target, error)) {
        fs::remove(file.path_, error); // the same bytes are kept already
        // Nothing is left for the destructor to remove.
        file.kept_ = true;
        return file.sha256();
    }
    fs::create_directories(target.parent_path(), error);
    if (error)
        failErrno(error.value(), "cannot create " + target.parent_path().string());
    // Replaces an existing target in one step, so two uploads of the same bytes that both got past
    // the check above end as one file.
    if (::rename(file.path_.c_str(), target.c_str()) != 0)
        failErrno(errno, "cannot keep a stored file");
    file.kept_ = true;
    syncFolder(target.parent_path());
    return file.sha256();
}

std::string FileStore::keepBytes(std::string_view bytes)
{
    std::unique_ptr<IncomingFile> file = create();
    file->write(bytes.data(), bytes.size());
    return keep(*file);
}

std::optional<fs::path> FileStore::find(std::string_view sha256) const
{
    if (!isDigest(sha256))
        return std::nullopt;
    fs::path path = pathOf(sha256);
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return std::nullopt;
    return path;
}

void FileStore::remove(std::string_view sha256)
{
    if (!isDigest(sha256))
        return;
    const fs::path path = pathOf(sha256);
    std::error_code error;
    if (fs::remove(path, error))
        syncFolder(path.parent_path());
}

void FileStore::clearTemporaries(std::chrono::seconds idle)
{
    std::error_code error;
    const auto cutoff = fs::file_time_type::clock::now() - idle;
    for (const auto& entry : fs::directory_iterator(root_ / "tmp", error)) {
        std::error_code ignored;
        // With an idle of 3600, an entry written two hours ago goes and one from ten minutes ago
        // stays. A time that cannot be read comes back as the earliest possible, so such an entry
        // counts as old.
        if (idle.count() == 0 || entry.last_write_time(ignored) < cutoff)
            fs::remove_all(entry.path(), ignored);
    }
}

bool FileStore::isDigest(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool FileStore::holdsKeptFiles(const fs::path& root)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Only the top-level "tmp" is passed over, without descending into it.
        if (it.depth() == 0 && it->path().filename() == "tmp") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            return true;
    }
    // Also reached when the walk ended on an error, such as a root that does not exist.
    return false;
}

std::string sha256Hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return hex(digest.data(), length);
}

void syncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace orvane::server
