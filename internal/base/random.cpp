#include "base/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>

namespace base {

void randomBytes(unsigned char* out, std::size_t n) {
  // A failing system random source is not something a caller can recover from.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

std::string randomHex(std::size_t n) {
  std::string raw(n, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(raw.data()), n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::uint32_t randomBelow(std::uint32_t n) {
  // Values at and above the largest multiple of n are drawn again, so every result is equally
  // likely.
  const std::uint64_t limit = (std::uint64_t{1} << 32) / n * n;
  for (;;) {
    std::uint32_t v = 0;
    randomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v < limit) return v % n;
  }
}

std::string randomPassword(std::size_t n) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    unsigned char b;
    randomBytes(&b, 1);
    // 252 = 7 * 36: rejecting the top values keeps the draw uniform.
    if (b < 252) out.push_back(alphabet[b % alphabet.size()]);
  }
  return out;
}

}  // namespace base
