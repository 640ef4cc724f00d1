/*
 * Keeps RSA key material in memory that is wiped on release, and carries a key out of OpenSSL as
 * one flat blob that can be split into spans again. openProvider creates the state,
 * generateKeyPair puts a key into it, finalizeKeyPair checks it, and export and signing read it; a
 * step that finds no state or key answers false. Export writes the layout that RsaKeyBlob::parse
 * reads, so field order and widths must change in both together. destroyKey and closeProvider undo
 * the steps and may be repeated.
 */
#include "interconnect/RsaKeySource.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <limits>
#include <utility>

namespace orvane {

SecretBytes::SecretBytes(std::size_t size) : bytes_(new unsigned char[size]()), size_(size) {}

// Sets the other size to zero along with its pointer, so the moved-from object is a valid empty
// one and its destructor has nothing to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0))
{
}

// Wipes the current bytes before taking the new ones, as assigning the pointer alone would free
// them with the key still readable. The self check keeps an assignment to itself from wiping its
// own content.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretBytes::wipe()
{
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed. It has to run before the reset, while the pointer and the size still belong
    // together.
    if (bytes_)
        OPENSSL_cleanse(bytes_.get(), size_);
    bytes_.reset();
    size_ = 0;
}

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 00 01 00 00 reads as 256. The bytes are widened to unsigned first, so the shift by 24
// cannot reach a sign bit.
std::uint32_t readLittleEndian32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Writes the low 32 bits of the value; 256 becomes 00 01 00 00.
void writeLittleEndian32(unsigned char* p, std::size_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// One key component, freed with its bytes cleared.
struct BigNumber {
    // Starts null so that OpenSSL allocates the number. A component that was not reached stays
    // null, which BN_clear_free accepts.
    BIGNUM* value = nullptr;
    BigNumber() = default;
    BigNumber(const BigNumber&) = delete;
    BigNumber& operator=(const BigNumber&) = delete;
    ~BigNumber() { BN_clear_free(value); }
};

} // namespace

std::optional<RsaKeyBlob> RsaKeyBlob::parse(std::span<const unsigned char> blob)
{
    if (blob.size() < kHeaderBytes)
        return std::nullopt;
    // Held in 64 bits so the sum below cannot wrap: it adds eight lengths, each under 2^32, to the
    // header.
    const std::uint64_t publicExponentBytes = readLittleEndian32(blob.data() + 8);
    const std::uint64_t modulusBytes = readLittleEndian32(blob.data() + 12);
    const std::uint64_t prime1Bytes = readLittleEndian32(blob.data() + 16);
    const std::uint64_t prime2Bytes = readLittleEndian32(blob.data() + 20);
    // Exponent 1 and the coefficient are as wide as prime 1, exponent 2 as prime 2, and the
    // private exponent as the modulus. With a 3-byte public exponent, a 256-byte modulus and
    // 128-byte primes this gives 24 + 3 + 512 + 384 + 256 = 1179.
    const std::uint64_t expected =
        kHeaderBytes + publicExponentBytes + 2 * modulusBytes + 3 * prime1Bytes + 2 * prime2Bytes;
    if (expected != blob.size())
        return std::nullopt;
    std::size_t offset = kHeaderBytes;
    // Each call moves the offset on, so the order of the calls below is the blob's layout. The
    // size check above keeps every span inside the blob.
    auto take = [&](std::uint64_t bytes) {
        const std::span<const unsigned char> part = blob.subspan(offset, static_cast<std::size_t>(bytes));
        offset += static_cast<std::size_t>(bytes);
        return part;
    };
    RsaKeyBlob parts;
    parts.publicExponent = take(publicExponentBytes);
    parts.modulus = take(modulusBytes);
    parts.prime1 = take(prime1Bytes);
    parts.prime2 = take(prime2Bytes);
    parts.exponent1 = take(prime1Bytes);
    parts.exponent2 = take(prime2Bytes);
    parts.coefficient = take(prime1Bytes);
    parts.privateExponent = take(modulusBytes);
    return parts;
}

// Exists from a successful openProvider until closeProvider, so a non-null state_ also means that
// the digest was fetched.
struct OpenSslRsaKeySource::State {
    EVP_MD* digest = nullptr;
    EVP_PKEY* key = nullptr;
    int bits = 0;
};

OpenSslRsaKeySource::OpenSslRsaKeySource() = default;

// Works after a caller has already released both, because each call does nothing once its object
// is gone.
OpenSslRsaKeySource::~OpenSslRsaKeySource()
{
    destroyKey();
    closeProvider();
}

bool OpenSslRsaKeySource::openProvider()
{
    // A second open would replace the state and lose the digest and key it holds.
    if (state_)
        return false;
    state_ = std::make_unique<State>();
    state_->digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!state_->digest) {
        state_.reset();
        return false;
    }
    return true;
}

bool OpenSslRsaKeySource::generateKeyPair(int bits)
{
    // Refuses a second key, which would leak the first, and a negative size, which the cast to
    // unsigned would turn into a huge one.
    if (!state_ || state_->key || bits <= 0)
        return false;
    state_->key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    state_->bits = bits;
    return state_->key != nullptr;
}

// EVP_RSA_gen already returns a finished key, so this step just confirms that its size is the one
// asked for.
bool OpenSslRsaKeySource::finalizeKeyPair()
{
    return state_ && state_->key && EVP_PKEY_get_bits(state_->key) == state_->bits;
}

// Assigns the caller's blob at the very end, so a failure on the way leaves it as it was.
bool OpenSslRsaKeySource::exportFullPrivateBlob(SecretBytes& blob)
{
    if (!state_ || !state_->key)
        return false;
    // In the blob's order: e, n, p, q, dp, dq, qinv, d.
    static constexpr std::array<const char*, 8> kNames{
        OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
    std::array<BigNumber, 8> numbers;
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (EVP_PKEY_get_bn_param(state_->key, kNames[i], &numbers[i].value) != 1)
            return false;
    const auto bytesOf = [](const BigNumber& number) { return static_cast<std::size_t>(BN_num_bytes(number.value)); };
    const std::size_t publicExponent = bytesOf(numbers[0]);
    // Taken from the key's bit length and not from the number itself: 2048 bits give 256 bytes.
    // The private exponent shares this width, although it may be shorter.
    const std::size_t modulus = (static_cast<std::size_t>(state_->bits) + 7) / 8;
    const std::size_t prime1 = bytesOf(numbers[2]);
    const std::size_t prime2 = bytesOf(numbers[3]);
    // Must stay in the order of kNames, since numbers and widths are matched by index. The two
    // exponents and the coefficient are smaller than the prime whose width they borrow.
    const std::array<std::size_t, 8> widths{publicExponent, modulus, prime1, prime2, prime1, prime2, prime1, modulus};
    std::size_t total = RsaKeyBlob::kHeaderBytes;
    for (const std::size_t width : widths)
        total += width;
    SecretBytes out(total);
    writeLittleEndian32(out.data(), RsaKeyBlob::kFullPrivateMagic);
    writeLittleEndian32(out.data() + 4, static_cast<std::size_t>(state_->bits));
    writeLittleEndian32(out.data() + 8, publicExponent);
    writeLittleEndian32(out.data() + 12, modulus);
    writeLittleEndian32(out.data() + 16, prime1);
    writeLittleEndian32(out.data() + 20, prime2);
    std::size_t offset = RsaKeyBlob::kHeaderBytes;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // BN_bn2binpad fills up with zeros in front, so a 255-byte private exponent still takes
        // 256 bytes, and it returns -1 if the number does not fit. The limit is tested first
        // because the width is passed as an int.
        if (widths[i] > static_cast<std::size_t>(std::numeric_limits<int>::max())
            || BN_bn2binpad(numbers[i].value, out.data() + offset, static_cast<int>(widths[i])) < 0)
            return false; // `out` wipes itself
        offset += widths[i];
    }
    blob = std::move(out);
    return true;
}

// Signs in two calls: the first passes no buffer and learns the length, the second writes the
// signature. The caller's signature is left alone on failure.
bool OpenSslRsaKeySource::signSha256(const QByteArray& message, QByteArray& signature)
{
    if (!state_ || !state_->key)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return false;
    EVP_PKEY_CTX* keyContext = nullptr; // owned by `context`
    const auto* data = reinterpret_cast<const unsigned char*>(message.constData());
    const auto size = static_cast<std::size_t>(message.size());
    std::size_t length = 0;
    // The chain stops at the first failure, so keyContext is set before the padding call uses it,
    // and the context is still freed below.
    bool ok = EVP_DigestSignInit_ex(context, &keyContext, EVP_MD_get0_name(state_->digest), nullptr, nullptr,
                                    state_->key, nullptr)
                  == 1
              && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1
              && EVP_DigestSign(context, nullptr, &length, data, size) == 1
              && length <= static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (ok) {
        QByteArray out(static_cast<qsizetype>(length), Qt::Uninitialized);
        ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length, data, size) == 1;
        if (ok) {
            // The second call stores the length actually written, which may be less than the
            // maximum reported by the first.
            out.truncate(static_cast<qsizetype>(length));
            signature = std::move(out);
        }
    }
    EVP_MD_CTX_free(context);
    return ok;
}

void OpenSslRsaKeySource::destroyKey()
{
    if (state_ && state_->key) {
        EVP_PKEY_free(state_->key);
        // Clearing the pointer makes a repeated call harmless and lets generateKeyPair run again.
        state_->key = nullptr;
    }
}

void OpenSslRsaKeySource::closeProvider()
{
    if (!state_)
        return;
    destroyKey();
    EVP_MD_free(state_->digest);
    state_.reset();
}

} // namespace orvane
