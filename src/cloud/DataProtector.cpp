#include "cloud/DataProtector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr char kBlobVersion = 1;
constexpr qsizetype kHeaderBytes = 1 + kNonceBytes + kTagBytes;
// GCM takes lengths as int; nothing protected here comes near this.
constexpr qsizetype kLargestPlainText = qsizetype(1) << 30;

// The key lives only in this object and is wiped when it goes.
struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherContextRelease {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextRelease>;

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

int closeKeeping(int fd, int error)
{
    ::close(fd);
    return error;
}

// Reads the key. The file must be a regular file of ours that nobody else may read, and exactly
// one key long; a key anyone else could have read or replaced protects nothing.
int readKey(const QString& path, Key& key)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return closeKeeping(fd, errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return closeKeeping(fd, EACCES);
    if (info.st_size != kKeyBytes)
        return closeKeeping(fd, EINVAL);
    std::size_t done = 0;
    while (done < key.bytes.size()) {
        const ssize_t n = ::read(fd, key.bytes.data() + done, key.bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return closeKeeping(fd, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return closeKeeping(fd, 0);
}

// The key's folder, owner-only. An existing folder of ours is narrowed to 0700; one that is not
// ours, or not a folder, is refused.
int ensureKeyFolder(const QString& folder)
{
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return EACCES;
    if (::mkdir(native(folder).constData(), 0700) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    struct stat info {};
    if (::lstat(native(folder).constData(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return EACCES;
    if ((info.st_mode & 077) != 0 && ::chmod(native(folder).constData(), 0700) != 0)
        return errno;
    return 0;
}

void syncFolder(const QString& folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes a new random key under a temporary name and links it to the key's name, which fails when
// the name exists: of two processes creating a key at once, both end up using the one linked first,
// and nobody ever sees a partly written key.
int createKey(const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (const int error = ensureKeyFolder(folder))
        return error;
    QByteArray temporary = native(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600, created exclusively
    if (fd < 0)
        return errno;
    Key key;
    int error = RAND_bytes(key.bytes.data(), kKeyBytes) == 1 ? 0 : EIO;
    std::size_t done = 0;
    while (error == 0 && done < key.bytes.size()) {
        const ssize_t n = ::write(fd, key.bytes.data() + done, key.bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    ::close(fd);
    if (error == 0 && ::link(temporary.constData(), native(path).constData()) != 0 && errno != EEXIST)
        error = errno;
    ::unlink(temporary.constData());
    if (error == 0)
        syncFolder(folder);
    return error;
}

const unsigned char* bytesOf(const QByteArray& array)
{
    return reinterpret_cast<const unsigned char*>(array.constData());
}

unsigned char* bytesOf(QByteArray& array)
{
    return reinterpret_cast<unsigned char*>(array.data());
}

ProtectedBytes failed(int error)
{
    return ProtectedBytes{{}, error};
}

} // namespace

DataProtector::DataProtector(QString keyFilePath)
    : keyFilePath_(keyFilePath.isEmpty() ? defaultKeyFilePath() : QFileInfo(keyFilePath).absoluteFilePath())
{
}

QString DataProtector::defaultKeyFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/data-protection/user.key");
}

ProtectedBytes DataProtector::protect(const QByteArray& plain, const QString&) const
{
    if (plain.size() > kLargestPlainText)
        return failed(EFBIG);
    Key key;
    int error = readKey(keyFilePath_, key);
    if (error == ENOENT) {
        error = createKey(keyFilePath_);
        if (error == 0)
            error = readKey(keyFilePath_, key);
    }
    if (error != 0)
        return failed(error);

    QByteArray blob(kHeaderBytes + plain.size(), Qt::Uninitialized);
    blob[0] = kBlobVersion;
    unsigned char* nonce = bytesOf(blob) + 1;
    unsigned char* tag = nonce + kNonceBytes;
    unsigned char* cipherText = tag + kTagBytes;
    if (RAND_bytes(nonce, kNonceBytes) != 1)
        return failed(EIO);
    const CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    const bool sealed = context
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1
        // The version byte is authenticated too.
        && EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(blob), 1) == 1
        && EVP_EncryptUpdate(context.get(), cipherText, &length, bytesOf(plain), static_cast<int>(plain.size())) == 1
        && EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    if (!sealed || length + finalLength != plain.size())
        return failed(EIO);
    return ProtectedBytes{blob, 0};
}

ProtectedBytes DataProtector::unprotect(const QByteArray& blob) const
{
    if (blob.size() < kHeaderBytes || blob[0] != kBlobVersion || blob.size() - kHeaderBytes > kLargestPlainText)
        return failed(EINVAL);
    Key key;
    if (const int error = readKey(keyFilePath_, key))
        return failed(error);

    const unsigned char* nonce = bytesOf(blob) + 1;
    const unsigned char* tag = nonce + kNonceBytes;
    const unsigned char* cipherText = tag + kTagBytes;
    const int cipherLength = static_cast<int>(blob.size() - kHeaderBytes);
    // One byte more than needed, so that an empty plain text still has a buffer to write to.
    QByteArray plain(cipherLength + 1, '\0');
    const CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    const bool ready = context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(blob), 1) == 1
        && EVP_DecryptUpdate(context.get(), bytesOf(plain), &length, cipherText, cipherLength) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, const_cast<unsigned char*>(tag)) == 1;
    if (!ready) {
        wipeBytes(plain);
        return failed(EIO);
    }
    // The tag is checked here: another key or a changed byte fails.
    if (EVP_DecryptFinal_ex(context.get(), bytesOf(plain) + length, &finalLength) != 1) {
        wipeBytes(plain);
        return failed(EBADMSG);
    }
    // Shortened in place, so no copy of the plain text is left behind.
    plain.truncate(length + finalLength);
    return ProtectedBytes{std::move(plain), 0};
}

void wipeBytes(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

} // namespace orvane
