#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

// base64url without padding (RFC 4648 section 5), as JWT parts are written (RFC 7515).
std::string base64url(std::string_view in);

// The bytes of base64url text without padding; nullopt for a character outside the alphabet,
// a length no encoding has, or unused trailing bits that are not zero (so each byte string
// has exactly one accepted text).
std::optional<std::string> unbase64url(std::string_view in);

// HMAC-SHA256 of data under key; empty when OpenSSL fails.
std::string hmacSHA256(const std::string& key, std::string_view data);

// The claims of a session token, in the order they are written.
struct Claims {
  std::int64_t uid = 0;
  std::string username;
  std::string role;
  std::int64_t labID = 0;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::string jti;
};

// Signs claims as a JWT with HS256 under the bytes of secret.
std::string signToken(const Claims& claims, const std::string& secret);

// Verifies an HS256 token signed with secret and not expired at now; any other algorithm,
// a bad signature, a malformed token or a missing or past "exp" gives nullopt.
std::optional<Claims> parseToken(std::string_view token, const std::string& secret,
                                 std::int64_t now);

}  // namespace crypto
