#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/context.h"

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

}  // namespace httpserver
