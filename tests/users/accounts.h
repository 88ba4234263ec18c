// What the user and role tests share: requests with the session of an account the tests make
// (the stack signs in only its own fixed accounts), and guards that put the rows a test
// changes back as they were.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory_stack.h"

namespace invtest {

// A fixture with a listener of its own on the stack's server, open for the test suite.
class AccountTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Signs in with a password; the answer as it comes.
  static Response signIn(std::string_view username, std::string_view password);
  // The token of a sign-in that must succeed; "" (and a failed test) otherwise.
  static std::string tokenOf(std::string_view username, std::string_view password);
  // One API request with the token (none when empty).
  static Response as(const std::string& token, const std::string& method, const std::string& target,
                     const std::string& body = {});

  // Makes an account through the API as the super administrator and gives its id.
  static std::int64_t makeUser(const std::string& username, const std::string& password,
                               const std::string& role,
                               std::optional<std::int64_t> lab = std::nullopt);
  // The operation-log rows with this action.
  static std::int64_t logged(std::string_view action);
};

// Gives a role back the menus it had when the guard was made.
class KeepRoleMenus {
 public:
  explicit KeepRoleMenus(std::string code);
  ~KeepRoleMenus();
  KeepRoleMenus(const KeepRoleMenus&) = delete;
  KeepRoleMenus& operator=(const KeepRoleMenus&) = delete;
  std::int64_t roleID() const { return id_; }
  const std::vector<std::int64_t>& menus() const { return menus_; }

 private:
  std::string code_;
  std::int64_t id_ = 0;
  std::vector<std::int64_t> menus_;
};

// Gives every account that is a super administrator when the guard is made its role and the
// rest of what an update replaces back.
class KeepSuperAdmins {
 public:
  KeepSuperAdmins();
  ~KeepSuperAdmins();
  KeepSuperAdmins(const KeepSuperAdmins&) = delete;
  KeepSuperAdmins& operator=(const KeepSuperAdmins&) = delete;

 private:
  struct Row {
    std::int64_t id;
    std::string displayName;
    std::optional<std::int64_t> lab;
    std::string className;
    bool enabled;
  };
  std::vector<Row> rows_;
};

// The menu ids of a role, ascending.
std::vector<std::int64_t> roleMenus(std::string_view code);
// The id of the menu entry that carries a permission code.
std::int64_t menuWithPerm(std::string_view perm);

}  // namespace invtest
