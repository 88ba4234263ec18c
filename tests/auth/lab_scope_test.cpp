// labScope: the lab filter of a caller, from its role, its own lab and the "X-Lab-Id" header.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "httpserver/auth.h"
#include "web/context.h"

namespace {

struct Case {
  const char* role;  // nullptr: no caller stored on the request
  std::int64_t ownLab;
  std::optional<std::string> header;  // "X-Lab-Id"; nullopt: not sent
  std::int64_t lab;
  bool scoped;
};

std::string describe(const Case& tc) {
  return std::string("role ") + (tc.role ? tc.role : "<none>") + ", own lab " +
         std::to_string(tc.ownLab) + ", X-Lab-Id " +
         (tc.header ? "\"" + *tc.header + "\"" : "absent");
}

TEST(LabScope, FollowsRoleAndHeader) {
  const Case cases[] = {
      // A super_admin picks a lab with the header, or sees every lab.
      {"super_admin", 1, std::nullopt, 0, false},
      {"super_admin", 1, "", 0, false},
      {"super_admin", 1, "0", 0, false},
      {"super_admin", 1, " 0 ", 0, false},
      {"super_admin", 1, "00", 0, false},
      {"super_admin", 1, "abc", 0, false},
      {"super_admin", 1, "-2", 0, false},
      {"super_admin", 1, "3abc", 0, false},
      {"super_admin", 1, "3.0", 0, false},
      {"super_admin", 1, "0x10", 0, false},
      {"super_admin", 1, "9223372036854775808", 0, false},
      {"super_admin", 1, "3", 3, true},
      {"super_admin", 1, " 3 ", 3, true},
      {"super_admin", 1, "\t3", 3, true},
      {"super_admin", 1, "+3", 3, true},
      {"super_admin", 1, "007", 7, true},
      {"super_admin", 1, "9223372036854775807", 9223372036854775807, true},
      {"super_admin", 0, "3", 3, true},
      // Every other role is held to its own lab, whatever it sends.
      {"teacher", 5, "3", 5, true},
      {"teacher", 5, std::nullopt, 5, true},
      {"teacher", 5, "0", 5, true},
      {"lab_admin", 2, "abc", 2, true},
      {"student", 4, "7", 4, true},
      {"student", 0, std::nullopt, 0, true},
      {"teacher", 0, "3", 0, true},
      {"Super_Admin", 6, "3", 6, true},
      // No caller stored: an empty record, scoped to lab 0.
      {nullptr, 0, "3", 0, true},
  };
  for (const auto& tc : cases) {
    web::Headers headers;
    if (tc.header) headers["X-Lab-Id"] = *tc.header;
    web::Context c("GET", "/api/v1/specimens", headers, nullptr);
    if (tc.role != nullptr) {
      httpserver::SessionUser u;
      u.id = 42;
      u.username = "someone";
      u.roleCode = tc.role;
      u.labID = tc.ownLab;
      c.set<httpserver::SessionUser>("user", u);
    }
    auto [lab, scoped] = httpserver::labScope(c);
    EXPECT_EQ(lab, tc.lab) << describe(tc);
    EXPECT_EQ(scoped, tc.scoped) << describe(tc);
  }
}

}  // namespace
