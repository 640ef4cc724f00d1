#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace orvane {

// Key material with one owner: never copied, wiped (OPENSSL_cleanse) when it is released. A
// QByteArray would not do: data() detaches a shared array, so wiping it leaves the other copy.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    ~SecretBytes() { wipe(); }
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.get(); }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::span<const unsigned char> bytes() const { return {bytes_.get(), size_}; }
    // Overwrites the bytes with zeros and releases them.
    void wipe();

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
};

// The platform's RSA key pair and signer, in the steps the LAN identity takes them. Every step
// answers false when the platform refuses it. The Windows key storage API has these steps; on
// Linux OpenSSL 3 stands in (OpenSslRsaKeySource).
class RsaKeySource {
public:
    virtual ~RsaKeySource() = default;

    virtual bool openProvider() = 0;
    virtual bool generateKeyPair(int bits) = 0;
    virtual bool finalizeKeyPair() = 0;
    // The full private key in the Windows "RSAFULLPRIVATEBLOB" layout (see RsaKeyBlob).
    virtual bool exportFullPrivateBlob(SecretBytes& blob) = 0;
    // PKCS #1 v1.5 signature of the SHA-256 digest of `message`.
    virtual bool signSha256(const QByteArray& message, QByteArray& signature) = 0;
    // Release the key and the provider; each is called only after its step succeeded.
    virtual void destroyKey() = 0;
    virtual void closeProvider() = 0;
};

// OpenSSL 3: EVP_RSA_gen for the key, its components read with EVP_PKEY_get_bn_param, signing
// through EVP_DigestSign with PKCS #1 v1.5 padding.
class OpenSslRsaKeySource final : public RsaKeySource {
public:
    OpenSslRsaKeySource();
    ~OpenSslRsaKeySource() override;
    OpenSslRsaKeySource(const OpenSslRsaKeySource&) = delete;
    OpenSslRsaKeySource& operator=(const OpenSslRsaKeySource&) = delete;

    bool openProvider() override;
    bool generateKeyPair(int bits) override;
    bool finalizeKeyPair() override;
    bool exportFullPrivateBlob(SecretBytes& blob) override;
    bool signSha256(const QByteArray& message, QByteArray& signature) override;
    void destroyKey() override;
    void closeProvider() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The parts of an exported full private blob: a header of six little-endian 32-bit values
// (magic, bit length, public exponent length, modulus length, prime 1 length, prime 2 length),
// then public exponent, modulus, prime 1, prime 2, exponent 1, exponent 2, coefficient and
// private exponent, each big-endian. The parts point into the blob.
struct RsaKeyBlob {
    static constexpr std::uint32_t kFullPrivateMagic = 0x33415352; // "RSA3"
    static constexpr std::size_t kHeaderBytes = 24;

    std::span<const unsigned char> publicExponent, modulus, prime1, prime2, exponent1, exponent2, coefficient,
        privateExponent;

    // Nothing unless the blob's size is exactly what its header implies.
    static std::optional<RsaKeyBlob> parse(std::span<const unsigned char> blob);
};

} // namespace orvane
