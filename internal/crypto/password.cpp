/*
 * Makes and checks bcrypt hashes through crypt_rn. The hash string carries its own cost and salt,
 * so compareHash needs nothing else stored. Both functions refuse the same passwords: those over
 * 72 bytes or holding a NUL.
 */
#include "crypto/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "base/random.h"

namespace crypto {
namespace {

// The cost is a power of two: 10 means 1024 rounds. Raising it leaves old hashes valid, as each is
// checked at its own cost.
constexpr int kCost = 10;
// bcrypt ignores bytes past the 72nd, so longer passwords with the same start would match each
// other.
constexpr std::size_t kMaxBytes = 72;

}  // namespace

std::expected<std::string, std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxBytes) return std::unexpected("password longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected("password contains a NUL byte");
  }
  std::array<unsigned char, 16> entropy{};
  base::randomBytes(entropy.data(), entropy.size());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(entropy.data()),
                       static_cast<int>(entropy.size()), setting, sizeof setting) == nullptr) {
    return std::unexpected("bcrypt: cannot make a salt");
  }
  crypt_data data{};
  std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') return std::unexpected("bcrypt: hashing failed");
  return std::string(hash);
}

bool compareHash(std::string_view hash, std::string_view password) {
  // Seven characters is the length of a prefix such as "$2b$10$".
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.size() > kMaxBytes) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  crypt_data data{};
  std::string pw(password), h(hash);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), &data, sizeof data);
  if (out == nullptr || out[0] == '*') return false;
  std::size_t n = std::strlen(out);
  // The comparison takes the same time wherever the first difference lies.
  return n == h.size() && CRYPTO_memcmp(out, h.data(), n) == 0;
}

}  // namespace crypto
