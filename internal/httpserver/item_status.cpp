/*
 * Keeps item statuses in Redis under one shared prefix, so that one entry, a batch or the whole
 * set can be dropped.
 */
#include "httpserver/item_status.h"

#include <chrono>
#include <string_view>

#include "redis/redis.h"

namespace httpserver {
namespace {

// dropAllItemStatuses builds its pattern from this prefix too, so a key written under any other
// would outlive it.
constexpr std::string_view kPrefix = "itemstat:";
constexpr auto kLifetime = std::chrono::seconds(120);

std::string keyOf(const std::string& code) { return std::string(kPrefix) + code; }

}  // namespace

void cacheItemStatus(redis::Client& rdb, const std::string& code, const std::string& status) {
  (void)rdb.set(keyOf(code), status, kLifetime);
}

void dropItemStatus(redis::Client& rdb, const std::string& code) {
  // An empty code would address the bare prefix, which belongs to no item.
  if (code.empty()) return;
  (void)rdb.del(keyOf(code));
}

void dropItemStatus(redis::Client& rdb, const std::vector<std::string>& codes) {
  std::vector<std::string> keys;
  for (const auto& code : codes) {
    if (!code.empty()) keys.push_back(keyOf(code));
  }
  (void)rdb.del(keys);
}

void dropAllItemStatuses(redis::Client& rdb) { (void)rdb.delMatching(std::string(kPrefix) + "*"); }

}  // namespace httpserver
