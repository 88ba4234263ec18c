// The pieces the backup routes run the tools with: the connection target taken from the
// database URL, where a tool is looked for, and the cut of a tool's output.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/utf8.h"
#include "httpserver/backup.h"
#include "web/temp_dir.h"

namespace {

using httpserver::parseDatabaseURL;
using httpserver::PGTarget;

TEST(ParseDatabaseURL, TakesTheFiveTextsTheToolsNeed) {
  struct Case {
    const char* url;
    PGTarget want;
  };
  const Case cases[] = {
      {"postgres://specimen:pw@127.0.0.1:5435/specimen?sslmode=disable",
       {"127.0.0.1", "5435", "specimen", "pw", "specimen"}},
      {"postgresql://admin@db.example/lab", {"db.example", "5432", "admin", "", "lab"}},
      {"postgres://u:p@[::1]:6000/d", {"::1", "6000", "u", "p", "d"}},
      {"postgres://u:p@[fe80::1]/d", {"fe80::1", "5432", "u", "p", "d"}},
      {"postgres://u%20x:p%40ss%3Aw@h/d%20b", {"h", "5432", "u x", "p@ss:w", "d b"}},
      {"postgres://u:@h:5432/", {"h", "5432", "u", "", ""}},
      // Query options are not passed on, not even those that name a host or a port.
      {"postgres://u@h/d?host=/tmp&port=7&sslmode=require", {"h", "5432", "u", "", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parseDatabaseURL(c.url);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->host, c.want.host);
    EXPECT_EQ(t->port, c.want.port);
    EXPECT_EQ(t->user, c.want.user);
    EXPECT_EQ(t->password, c.want.password);
    EXPECT_EQ(t->database, c.want.database);
  }
}

TEST(ParseDatabaseURL, RefusesWhatTheToolsCannotBeGiven) {
  for (const char* url : {
           "postgres://127.0.0.1:5432/specimen",  // no user
           "postgres://:pw@127.0.0.1/specimen",   // an empty user
           "",
           "host=127.0.0.1 user=u dbname=d",  // not a URL
           "mysql://u@h/d",
           "postgres://u@h1:5432,h2:5433/d",  // more than one host
           "postgres://u@h:port/d",
           "postgres://u@h:99999/d",
           "postgres://u@[::1/d",
       }) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parseDatabaseURL(url));
  }
}

TEST(PgTool, PrefersTheFileInPgsqlBinBesideTheServer) {
  testsupport::TempDir dir;
  dir.write("with/pgsql/bin/pg_dump", "#!/bin/sh\n");
  dir.mkdir("folder/pgsql/bin/pg_dump");
  dir.mkdir("empty/pgsql/bin");
  EXPECT_EQ(httpserver::pgTool("pg_dump", dir.path() / "with"),
            (dir.path() / "with/pgsql/bin/pg_dump").string());
  EXPECT_EQ(httpserver::pgTool("pg_dump", dir.path() / "folder"), "pg_dump");
  EXPECT_EQ(httpserver::pgTool("pg_dump", dir.path() / "empty"), "pg_dump");
  EXPECT_EQ(httpserver::pgTool("pg_dump", dir.path() / "absent"), "pg_dump");
}

TEST(Utf8Tail, CutsAtACharacterBoundary) {
  std::string han;  // 600 bytes of three-byte characters
  for (int i = 0; i < 200; ++i) han += "错";
  std::string mixed = std::string(10, 'x') + han + "zz";  // the cut falls after a lead byte
  std::string emoji;                                      // four-byte characters
  for (int i = 0; i < 150; ++i) emoji += "\U0001F600";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"short", "pg_dump: error", "pg_dump: error"},
      {"exactly the limit", std::string(400, 'a'), std::string(400, 'a')},
      {"ASCII over the limit", std::string(100, 'a') + std::string(400, 'b'),
       std::string(400, 'b')},
      // 400 = 133 * 3 + 1: the first byte of the last 400 is the end of a character.
      {"three-byte characters", han, han.substr(han.size() - 399)},
      {"a cut one byte into a character", mixed, mixed.substr(mixed.size() - 398)},
      {"four-byte characters", emoji, emoji.substr(emoji.size() - 400)},
      {"four-byte characters, cut inside", emoji + "ab", emoji.substr(emoji.size() - 396) + "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = base::utf8Tail(c.text, 400);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 400u);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(static_cast<unsigned char>(got.front()) & 0xC0, 0x80) << "begins mid-character";
  }
}

}  // namespace
