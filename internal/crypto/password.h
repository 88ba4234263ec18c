#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace crypto {

// bcrypt hash of cost 10. Refuses passwords over 72 bytes, which bcrypt would silently cut.
std::expected<std::string, std::string> hashPassword(std::string_view password);

// True when password matches the bcrypt hash ($2a$, $2b$ or $2y$).
bool compareHash(std::string_view hash, std::string_view password);

}  // namespace crypto
