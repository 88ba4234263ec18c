#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/context.h"

namespace redis {
class Client;
}

namespace httpserver {

// The authenticated caller, as every request reloads it from the database.
struct SessionUser {
  std::int64_t id = 0;
  std::string username;
  std::string displayName;
  std::string roleCode;
  std::string roleName;
  std::int64_t labID = 0;  // 0 when the account has no lab
  std::string className;

  web::JSON toJSON() const;
};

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

inline constexpr std::chrono::hours kSessionTTL{12};

// The caller stored by the authentication layer, or an empty record.
SessionUser current(const web::Context& c);

// The caller's lab filter: (lab id, scoped). A "super_admin" is unscoped unless "X-Lab-Id"
// names a positive lab; every other role is scoped to its own lab, even lab 0.
std::pair<std::int64_t, bool> labScope(const web::Context& c);

// The lab a new record goes to: the caller's own, or for a super administrator the lab named
// by the request when there is one. Zero when neither gives a lab.
std::int64_t labForCreation(const web::Context& c);

// True when the caller has a lab scope and it is not recordLab: the record is another lab's.
bool otherLab(const web::Context& c, std::int64_t recordLab);

// Forgets an item's cached scan state after its status changed.
void dropItemCache(redis::Client& rdb, const std::string& code);
// The same for several items, in one round trip.
void dropItemCache(redis::Client& rdb, const std::vector<std::string>& codes);

}  // namespace httpserver
