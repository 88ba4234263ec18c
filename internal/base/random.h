#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// Draws from the operating system's cryptographically secure random source.
void randomBytes(unsigned char* out, std::size_t n);

// n random bytes written as 2n lower-case hexadecimal digits.
std::string randomHex(std::size_t n);

// A number drawn uniformly from [0, n); n must be positive.
std::uint32_t randomBelow(std::uint32_t n);

// n characters drawn uniformly from lower-case letters and digits.
std::string randomPassword(std::size_t n);

}  // namespace base
