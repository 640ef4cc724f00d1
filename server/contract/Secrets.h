#pragma once

#include <string>
#include <string_view>

namespace orvane::server {

// The memory-hard hash of a password (scrypt), with its parameters and salt, for storing.
// `costLog2` is log2 of scrypt's N: 15 (32 MiB, tens of milliseconds) unless a test lowers it.
std::string hashPassword(std::string_view password, int costLog2 = 15);
// Whether the password matches a stored hash; constant time in the comparison.
bool verifyPassword(std::string_view password, std::string_view stored);

// A new random token of 256 bits, URL-safe.
std::string newToken();
// What is stored of a token: its SHA-256, so a copy of the database signs nobody in.
std::string tokenHash(std::string_view token);
// A random UUID (version 4) in its usual text form, lower-case.
std::string newUuid();

// Padding-free URL-safe base64.
std::string base64Url(std::string_view bytes);
std::string base64(std::string_view bytes);
// Empty on malformed input.
std::string fromBase64(std::string_view text);

} // namespace orvane::server
