// Rows for the statistics suites, made directly in the database: labs of their own (so that a
// test's figures are exact whatever other tests made), applicants, orders at given instants,
// stocktake rows; and the expected CSV text, built here without the server's code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "inventory_stack.h"

namespace statstest {

using invtest::Response;
using invtest::Stack;

// Makes the database's own zone UTC and reconnects every session of the stack, so the
// server's local days (TZ=Asia/Shanghai) differ from the database's: a date compared in
// the database's zone instead of the server's shows. Idempotent.
void databaseInUTC();

// A new lab with nothing in it.
std::int64_t newLab();

// An account that only applies for orders (never signs in); returns its id.
std::int64_t makeApplicant(const std::string& displayName, const std::string& className,
                           std::int64_t lab);

struct Order {
  std::int64_t lab = 0;
  std::int64_t applicant = 0;
  std::string status = "pending";
  std::string borrowTime = "2024-05-07 10:00+08";  // a timestamptz literal
  std::string expectReturn = "2024-05-14 10:00+08";
  std::string purpose = "教学";
  std::vector<std::int64_t> items{};
  std::string orderNo{};  // unique when empty
};
// Inserts the order and its lines; returns its id.
std::int64_t makeOrder(const Order& o);

// A pending compensation for the order's item, owed by the user.
void makeCompensation(std::int64_t order, std::int64_t item, std::int64_t user,
                      const std::string& status = "pending");

// A stocktake of the lab created at the given instant, with one row per (item, diff).
void makeStocktake(std::int64_t lab, const std::string& createdAt,
                   const std::vector<std::pair<std::int64_t, bool>>& rows);

using invtest::HiddenColumn;

// One request as the super administrator narrowed to the lab (X-Lab-Id).
Response asAdminOf(std::int64_t lab, const std::string& target);

// A CSV field as a spreadsheet reader expects it (see the export's rules), and a whole file:
// the byte-order mark, then each record with its fields joined by commas and ended by LF.
std::string csvField(std::string_view field);
std::string csvFile(const std::vector<std::vector<std::string>>& records);

// The text percent-encoded for a query string (every byte but letters and digits).
std::string enc(std::string_view text);

// The local date of now as YYYYMMDD.
std::string localDay();

}  // namespace statstest
