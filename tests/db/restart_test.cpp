// The pool across a restart of PostgreSQL. The shared test cluster serves other suites in
// parallel, so this suite runs a private cluster of its own and restarts that one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "support/private_services.h"

namespace {

using testsupport::PrivateCluster;

TEST(PoolAcrossServerRestart, FirstCallAfterTheServerIsBackSucceeds) {
  struct Case {
    const char* name;
    std::function<std::string(db::Pool&)> firstCall;  // "" on success, else the error
  };
  const Case cases[] = {
      {"query",
       [](db::Pool& p) {
         auto r = p.queryRow("SELECT 1");
         return r ? std::string() : r.error().message;
       }},
      {"exec",
       [](db::Pool& p) {
         auto r = p.exec("CREATE TABLE IF NOT EXISTS after_restart (id INT)");
         return r ? std::string() : r.error().message;
       }},
      {"transaction",
       [](db::Pool& p) {
         auto tx = p.begin();
         if (!tx) return tx.error().message;
         auto r = tx->query("SELECT 1");
         if (!r) return r.error().message;
         auto c = tx->commit();
         return c ? std::string() : c.error().message;
       }},
  };
  PrivateCluster cluster;
  ASSERT_EQ(cluster.error(), "");
  auto opened = db::Pool::open(cluster.url(), 3);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& pool = **opened;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every connection of the pool in use once, so that all of them sit idle in it.
    {
      std::vector<db::Lease> leases;
      leases.reserve(3);
      for (int i = 0; i < 3; ++i) {
        auto l = pool.acquire();
        ASSERT_TRUE(l) << l.error().message;
        ASSERT_TRUE(l->query("SELECT 1"));
        leases.push_back(std::move(*l));
      }
    }
    ASSERT_TRUE(cluster.restart()) << cluster.log();

    EXPECT_EQ(c.firstCall(pool), "") << "the first call after the restart failed";
    for (int i = 0; i < 4; ++i) {
      auto r = pool.queryRow("SELECT pg_backend_pid()");
      EXPECT_TRUE(r) << "call " << i + 2 << " after the restart: " << r.error().message;
    }
  }
}

TEST(PoolAcrossServerRestart, ConnectionHeldDuringTheRestartIsDroppedAfterItsError) {
  PrivateCluster cluster;
  ASSERT_EQ(cluster.error(), "");
  auto opened = db::Pool::open(cluster.url(), 1);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& pool = **opened;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    ASSERT_TRUE(lease->query("SELECT 1"));
    ASSERT_TRUE(cluster.restart()) << cluster.log();
    // The statement on the lost connection fails: the caller learns of it.
    EXPECT_FALSE(lease->query("SELECT 1"));
  }
  // With a pool of one, this needs the broken connection to have been replaced.
  auto r = pool.queryRow("SELECT 1");
  EXPECT_TRUE(r) << r.error().message;
}

}  // namespace
