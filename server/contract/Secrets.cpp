/*
 * Makes and checks the secrets of accounts: password hashes, tokens and UUIDs, with the base64
 * forms they are written in. hashPassword joins the scrypt parameters, a fresh salt and the hash
 * into one text with "$" between them; verifyPassword takes that text apart and hashes again with
 * the parameters it finds there, so hashes of different costs can stand side by side. Random bytes
 * come from OpenSSL. A failure of the random source or of scrypt throws, while a stored text that
 * cannot be read just does not match.
 */
#include "contract/Secrets.h"

#include "store/FileStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace orvane::server {

namespace {

constexpr std::uint64_t kBlockSize = 8; // scrypt's r
constexpr std::uint64_t kParallel = 1;  // scrypt's p
constexpr std::size_t kHashBytes = 32;

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

// `memory` is the limit OpenSSL checks its need against, not a buffer allocated here. At N =
// 32768, r = 8, p = 1 it is 32 MiB plus 1 MiB; the extra is needed because scrypt's working blocks
// come on top of N * r * 128.
std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r, std::uint64_t p)
{
    std::string out(kHashBytes, '\0');
    // Room for N * r * 128 bytes and a little more.
    const std::uint64_t memory = n * r * 128 * p + (1u << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), n, r, p, memory, reinterpret_cast<unsigned char*>(out.data()), out.size())
        != 1)
        throw std::runtime_error("scrypt failed");
    return out;
}

// Keeps empty fields, so the number of parts is the number of separators plus one.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// The whole text must be digits: from_chars reports empty or overflowing text as an error, and the
// end check rejects "8x". `value` may have changed even when this returns false.
bool parseNumber(std::string_view text, std::uint64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

// The base64 alphabet has no "$", so the six fields split cleanly again. At cost 15 the text
// starts "scrypt$32768$8$1$".
std::string hashPassword(std::string_view password, int costLog2)
{
    const std::uint64_t n = std::uint64_t{1} << costLog2;
    const std::string salt = randomBytes(16);
    return "scrypt$" + std::to_string(n) + "$" + std::to_string(kBlockSize) + "$" + std::to_string(kParallel) + "$"
        + base64(salt) + "$" + base64(scrypt(password, salt, n, kBlockSize, kParallel));
}

bool verifyPassword(std::string_view password, std::string_view stored)
{
    const std::vector<std::string_view> parts = split(stored, '$');
    if (parts.size() != 6 || parts[0] != "scrypt")
        return false;
    std::uint64_t n = 0, r = 0, p = 0;
    // N must be a power of two, which n & (n - 1) tests. The upper bounds keep the product in
    // scrypt() at 2^38 at the most, so it cannot overflow 64 bits.
    if (!parseNumber(parts[1], n) || !parseNumber(parts[2], r) || !parseNumber(parts[3], p) || n < 2 || (n & (n - 1))
        || n > (std::uint64_t{1} << 22) || r == 0 || r > 32 || p == 0 || p > 16)
        return false;
    const std::string salt = fromBase64(parts[4]);
    const std::string expected = fromBase64(parts[5]);
    // The size is checked first because the comparison below reads kHashBytes from both buffers.
    if (salt.empty() || expected.size() != kHashBytes)
        return false;
    const std::string actual = scrypt(password, salt, n, r, p);
    return CRYPTO_memcmp(actual.data(), expected.data(), kHashBytes) == 0;
}

std::string newToken()
{
    // 32 bytes give 44 base64 characters, 43 once the one "=" is dropped.
    return base64Url(randomBytes(32));
}

std::string tokenHash(std::string_view token)
{
    // No salt, so a token gives the same text each time and can be looked up by it.
    return sha256Hex(token);
}

std::string newUuid()
{
    std::string bytes = randomBytes(16);
    // Version and variant bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8, leaving 122 random
    // bits.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        // char may be signed; without the cast a byte from 0x80 up could shift to a negative
        // index.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

std::string base64(std::string_view bytes)
{
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 16 bytes need 24 characters
    // and 1, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string base64Url(std::string_view bytes)
{
    std::string text = base64(bytes);
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

std::string fromBase64(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return {};
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return {};
    // 44 characters with one "=" decode to 33 bytes, cut to 32; 24 with "==" decode to 18, cut to
    // 16.
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.ends_with("=="))
        size -= 2;
    else if (text.ends_with('='))
        size -= 1;
    out.resize(size);
    return out;
}

} // namespace orvane::server
