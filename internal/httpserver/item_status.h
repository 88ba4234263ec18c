#pragma once

#include <string>
#include <vector>

namespace redis {
class Client;
}

namespace httpserver {

// The scan cache: the status of an item as the scan route last read it, under its code, for
// two minutes. Every change of an item's status drops its entry; a restore drops them all.
// A failure of Redis is ignored here: the entry then ages out on its own.

// Keeps the status that a scan read for the item with this code.
void cacheItemStatus(redis::Client& rdb, const std::string& code, const std::string& status);

// Forgets an item's cached status after it changed.
void dropItemStatus(redis::Client& rdb, const std::string& code);
// The same for several items, in one round trip.
void dropItemStatus(redis::Client& rdb, const std::vector<std::string>& codes);

// Forgets every cached status (the data under them was replaced).
void dropAllItemStatuses(redis::Client& rdb);

}  // namespace httpserver
