// Configuration from the environment, the console folder search and the kept JWT secret.
#include "config/config.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "web/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Run with this argument, the test program prints findAdminDist() and exits.
constexpr std::string_view kPrintAdminDist = "--print-admin-dist";

// Every variable Load reads, plus the one the data folder falls back to.
const char* const kVariables[] = {
    "HTTP_ADDR",        "DATABASE_URL",     "REDIS_ADDR",   "REDIS_PASSWORD", "MINIO_ENDPOINT",
    "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY", "MINIO_BUCKET", "MINIO_USE_SSL",  "JWT_SECRET",
    "DATA_DIR",         "ProgramData",      "ADMIN_DIST",
};

// Unsets the configuration variables for one test and restores them afterwards.
class CleanEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied into saved_ before unsetenv, because the pointer from getenv may no
      // longer be valid afterwards. A variable that is set but empty is saved too, as getenv
      // returns null only for an unset one.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      // A name missing from saved_ was unset before the test, so whatever the test gave it is
      // removed. A saved name gets its old value back, even if that value was empty.
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  // nullptr unsets the variable.
  static void set(const char* name, const char* value) {
    // setenv cannot take a null value, so null is the table tests' way to ask for an unset
    // variable. The final 1 makes setenv overwrite a value left by an earlier row.
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }

 private:
  // Old values by name. Absence from the map stands for "was unset", which an empty string could
  // not express.
  std::map<std::string, std::string> saved_;
};

using ConfigTest = CleanEnv;

// SetUp has cleared the environment, so these are the built-in values. Load does not fail on
// missing settings: the database URL, both passwords and the JWT secret simply come back empty.
TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  auto c = config::Load();
  EXPECT_EQ(c.HTTPAddr, ":8090");
  EXPECT_EQ(c.DatabaseURL, "");
  EXPECT_EQ(c.RedisAddr, "127.0.0.1:6382");
  EXPECT_EQ(c.RedisPassword, "");
  EXPECT_EQ(c.MinioEndpoint, "127.0.0.1:9020");
  EXPECT_EQ(c.MinioAccess, "specimen");
  EXPECT_EQ(c.MinioSecret, "");
  EXPECT_EQ(c.MinioBucket, "specimen");
  EXPECT_FALSE(c.MinioSSL);
  EXPECT_EQ(c.JWTSecret, "");
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.AdminDist, "");
}

// Each row sets one variable, loads the whole configuration and reads back one field through a
// function pointer. The variable is unset at the end of the row, so the next row starts from the
// defaults again.
TEST_F(ConfigTest, ValuesAreTrimmedAndBlankMeansDefault) {
  using Field = std::string (*)(const config::Config&);
  struct Case {
    const char* variable;
    const char* value;
    Field field;
    const char* want;
  };
  // These lambdas capture nothing, which is what lets them convert to the plain function pointer
  // type Field and sit in the table.
  const Field httpAddr = [](const config::Config& c) { return c.HTTPAddr; };
  const Field databaseURL = [](const config::Config& c) { return c.DatabaseURL; };
  const Field redisAddr = [](const config::Config& c) { return c.RedisAddr; };
  const Field redisPassword = [](const config::Config& c) { return c.RedisPassword; };
  const Field minioEndpoint = [](const config::Config& c) { return c.MinioEndpoint; };
  const Field minioAccess = [](const config::Config& c) { return c.MinioAccess; };
  const Field minioSecret = [](const config::Config& c) { return c.MinioSecret; };
  const Field minioBucket = [](const config::Config& c) { return c.MinioBucket; };
  const Field jwtSecret = [](const config::Config& c) { return c.JWTSecret; };
  const Field adminDist = [](const config::Config& c) { return c.AdminDist; };
  const Case cases[] = {
      {"HTTP_ADDR", "   ", httpAddr, ":8090"},
      {"HTTP_ADDR", "", httpAddr, ":8090"},
      {"HTTP_ADDR", " 127.0.0.1:9000\t", httpAddr, "127.0.0.1:9000"},
      {"DATABASE_URL", "\tpostgres://u:p@h:5435/db?sslmode=disable\n", databaseURL,
       "postgres://u:p@h:5435/db?sslmode=disable"},
      {"DATABASE_URL", "  ", databaseURL, ""},
      {"REDIS_ADDR", " ", redisAddr, "127.0.0.1:6382"},
      {"REDIS_ADDR", " 10.0.0.1:6379 ", redisAddr, "10.0.0.1:6379"},
      // The Redis password is taken exactly as set.
      {"REDIS_PASSWORD", " pw ", redisPassword, " pw "},
      {"REDIS_PASSWORD", "   ", redisPassword, "   "},
      {"REDIS_PASSWORD", "\tpw\n", redisPassword, "\tpw\n"},
      {"MINIO_ENDPOINT", "\n", minioEndpoint, "127.0.0.1:9020"},
      {"MINIO_ENDPOINT", " s3.local:9000 ", minioEndpoint, "s3.local:9000"},
      {"MINIO_ACCESS_KEY", " ", minioAccess, "specimen"},
      {"MINIO_ACCESS_KEY", " key ", minioAccess, "key"},
      {"MINIO_SECRET_KEY", " secret ", minioSecret, "secret"},
      {"MINIO_BUCKET", "", minioBucket, "specimen"},
      {"MINIO_BUCKET", " b ", minioBucket, "b"},
      {"JWT_SECRET", " s3cr3t\r\n", jwtSecret, "s3cr3t"},
      {"ADMIN_DIST", " /srv/admin ", adminDist, "/srv/admin"},
      {"ADMIN_DIST", "   ", adminDist, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.variable) + "=\"" + tc.value + "\"");
    set(tc.variable, tc.value);
    EXPECT_EQ(tc.field(config::Load()), tc.want);
    set(tc.variable, nullptr);
  }
}

// The value is trimmed first and then has to equal "true" exactly. So "\ttrue\n" turns SSL on,
// while "TRUE", "1" and "true1" leave it off without any error.
TEST_F(ConfigTest, MinioSSLOnlyForLowerCaseTrue) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {nullptr, false}, {"true", true},   {" true ", true}, {"\ttrue\n", true},
      {"True", false},  {"TRUE", false},  {"1", false},     {"yes", false},
      {"", false},      {"false", false}, {"t", false},     {"true1", false},
  };
  for (const auto& tc : cases) {
    // The first row has a null value, and building a std::string from null is undefined, so it
    // needs a label of its own.
    SCOPED_TRACE(tc.value ? std::string("\"") + tc.value + "\"" : std::string("unset"));
    set("MINIO_USE_SSL", tc.value);
    EXPECT_EQ(config::Load().MinioSSL, tc.want);
  }
}

// DATA_DIR wins when it is not blank, then ProgramData with a fixed subfolder, then the relative
// "data". With DATA_DIR "  " and ProgramData "D:\PD", the first trims to nothing and the result is
// "D:\PD\Tarnwick\data". An empty ProgramData counts as unset. Both variables are written for
// every row, so nothing carries over from the row before.
TEST_F(ConfigTest, DataDirFallsBackToProgramDataThenData) {
  struct Case {
    const char* dataDir;
    const char* programData;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "data"},
      {"   ", nullptr, "data"},
      {nullptr, "", "data"},
      {nullptr, "C:\\ProgramData", "C:\\ProgramData\\Tarnwick\\data"},
      {"  ", "D:\\PD", "D:\\PD\\Tarnwick\\data"},
      {" /srv/specimen ", "C:\\ProgramData", "/srv/specimen"},
      {"relative/dir", nullptr, "relative/dir"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("DATA_DIR=") + (tc.dataDir ? tc.dataDir : "(unset)") +
                 " ProgramData=" + (tc.programData ? tc.programData : "(unset)"));
    set("DATA_DIR", tc.dataDir);
    set("ProgramData", tc.programData);
    EXPECT_EQ(config::Load().DataDir, tc.want);
  }
}

// Calls env directly instead of through Load. DATA_DIR serves as the name because the fixture
// already saves and restores it. Only the ends are trimmed: "\tv w\n" becomes "v w", with the
// inner space kept.
TEST_F(ConfigTest, EnvTrimsAndFallsBack) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "fallback"}, {"", "fallback"},   {" \t\r\n\v\f", "fallback"},
      {" v ", "v"},          {"\tv w\n", "v w"}, {"value", "value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value ? std::string("\"") + tc.value + "\"" : std::string("unset"));
    set("DATA_DIR", tc.value);
    EXPECT_EQ(config::env("DATA_DIR", "fallback"), tc.want);
  }
}

// What a candidate console folder holds.
enum class Holds { kNothing, kIndex, kIndexFolder, kNoIndex, kDanglingIndex };

// Builds one candidate folder in the given state. kNothing does not even create the folder, while
// kNoIndex creates one that holds another file, so a search that tests for the folder alone would
// be caught.
void make(const fs::path& dir, Holds holds) {
  switch (holds) {
    case Holds::kNothing:
      return;
    case Holds::kIndex:
      fs::create_directories(dir);
      // The temporary stream closes at the end of the statement, so the file is complete on disk
      // before a child process looks for it.
      std::ofstream(dir / "index.html") << "<html></html>";
      return;
    case Holds::kIndexFolder:
      // Here index.html is itself a directory: a check that the path merely exists would accept
      // it, a check for a regular file does not.
      fs::create_directories(dir / "index.html");
      return;
    case Holds::kNoIndex:
      fs::create_directories(dir);
      std::ofstream(dir / "app.js") << "x";
      return;
    case Holds::kDanglingIndex:
      fs::create_directories(dir);
      // The target gone.html is never created, so the link exists but following it finds nothing.
      fs::create_symlink(dir / "gone.html", dir / "index.html");
      return;
  }
}

// Runs the copy of this program in cwd and returns what it prints for the console folder.
std::string adminDistSeenBy(const fs::path& exe, const fs::path& cwd) {
  Poco::Pipe out;
  Poco::Process::Args args{std::string(kPrintAdminDist)};
  // Only standard output goes to the pipe. Input and error output stay those of the parent, so a
  // message from the child does not mix with the folder it prints.
  auto child = Poco::Process::launch(exe.string(), args, cwd.string(), nullptr, &out, nullptr);
  Poco::PipeInputStream in(out);
  std::stringstream text;
  // Reads until the child closes its output, and only then waits for it. Waiting first could block
  // both sides if the output filled the pipe. If the child prints nothing, the insertion sets the
  // fail bit on text, but str() still returns "".
  text << in.rdbuf();
  EXPECT_EQ(child.wait(), 0);
  return text.str();
}

// The executable's own folder counts, so each case runs a copy of this program placed in a
// temporary folder, with its working directory in another.
TEST(FindAdminDist, TakesTheFirstCandidateWithAnIndexFile) {
  // The order must match the expected array below, which is indexed by this value.
  enum Want { kExe, kParent, kApps, kNone };
  struct Case {
    const char* name;
    Holds exeAdmin;  // <exe folder>/admin
    Holds parent;    // ../varrowdesk/dist
    Holds apps;      // apps/varrowdesk/dist
    Want want;
  };
  // In "exe index is a folder" the first candidate is passed over, the second is missing and the
  // third has a real file, so apps wins. A poor candidate is skipped and does not end the search.
  const Case cases[] = {
      {"none", Holds::kNothing, Holds::kNothing, Holds::kNothing, kNone},
      {"apps only", Holds::kNothing, Holds::kNothing, Holds::kIndex, kApps},
      {"parent before apps", Holds::kNothing, Holds::kIndex, Holds::kIndex, kParent},
      {"exe before all", Holds::kIndex, Holds::kIndex, Holds::kIndex, kExe},
      {"exe index is a folder", Holds::kIndexFolder, Holds::kNothing, Holds::kIndex, kApps},
      {"parent index is a folder", Holds::kNothing, Holds::kIndexFolder, Holds::kIndex, kApps},
      {"exe without index", Holds::kNoIndex, Holds::kIndex, Holds::kNothing, kParent},
      {"dangling index link", Holds::kDanglingIndex, Holds::kNothing, Holds::kIndex, kApps},
      {"every index a folder", Holds::kIndexFolder, Holds::kIndexFolder, Holds::kIndexFolder,
       kNone},
  };
  TempDir tmp;
  const auto exe = tmp.mkdir("bin") / "config_test";
  // On Linux /proc/self/exe is a link to the running program, so this finds the binary whatever
  // way the tests were started.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  fs::permissions(exe, fs::perms::owner_all);
  const auto top = tmp.path() / "top";
  // The working directory lies one level below top, so that "../varrowdesk/dist" seen from it
  // lands in top/varrowdesk/dist, inside the temporary folder.
  const auto work = top / "work";
  const fs::path expected[] = {tmp.path() / "bin" / "admin", top / "varrowdesk" / "dist",
                               work / "apps" / "varrowdesk" / "dist", fs::path()};

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous row built. Only the admin folder goes from bin, since the copied
    // program beside it is used again.
    fs::remove_all(tmp.path() / "bin" / "admin");
    fs::remove_all(top);
    // Has to follow the removal of top, which contains it: the child cannot start in a working
    // directory that does not exist.
    fs::create_directories(work);
    make(tmp.path() / "bin" / "admin", tc.exeAdmin);
    make(top / "varrowdesk" / "dist", tc.parent);
    make(work / "apps" / "varrowdesk" / "dist", tc.apps);

    auto got = adminDistSeenBy(exe, work);
    // No candidate qualified, so the output must be empty. Leaving here also keeps an empty path
    // from reaching the check for an absolute one.
    if (tc.want == kNone) {
      EXPECT_EQ(got, "");
      continue;
    }
    fs::path path(got);
    EXPECT_TRUE(path.is_absolute()) << got;
    // Both sides are normalized, because a path found through the parent may still contain "..":
    // top/work/../varrowdesk/dist and top/varrowdesk/dist must compare equal.
    EXPECT_EQ(path.lexically_normal(), expected[tc.want].lexically_normal()) << got;
  }
}

// Relative candidates are read against the working directory of the running process. A copy
// of this program runs from a folder of its own: the build puts the console beside the real
// one, and that candidate would come first.
TEST(FindAdminDist, RelativeCandidatesFollowTheWorkingDirectory) {
  TempDir tmp;
  const auto exe = tmp.mkdir("bin") / "config_test";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  fs::permissions(exe, fs::perms::owner_all);
  // Only folder a gets a console. The same program started in b must then print nothing, which
  // shows that the result comes from the working directory of the child and not from that of the
  // test.
  make(tmp.path() / "a" / "apps" / "varrowdesk" / "dist", Holds::kIndex);
  fs::create_directories(tmp.path() / "b");
  auto inA = adminDistSeenBy(exe, tmp.path() / "a");
  auto inB = adminDistSeenBy(exe, tmp.path() / "b");
  EXPECT_EQ(fs::path(inA).lexically_normal(), tmp.path() / "a" / "apps" / "varrowdesk" / "dist");
  EXPECT_EQ(inB, "");
}

TEST(EnsureJWTSecret, CreatesAnOwnerOnlySecretOnceAndKeepsIt) {
  TempDir tmp;
  config::Config cfg;
  cfg.DataDir = (tmp.path() / "nested" / "data").string();  // not there yet
  ASSERT_TRUE(config::ensureJWTSecret(cfg).has_value());
  EXPECT_GE(cfg.JWTSecret.size(), 32u);

  auto file = tmp.path() / "nested" / "data" / "jwt_secret";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << "no secret file in the data folder";
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so any bit beyond
  // read and write for the owner fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::stringstream stored;
  stored << std::ifstream(file).rdbuf();
  // Looks for the secret inside the file and does not ask for equality, so a line end after it is
  // allowed.
  EXPECT_NE(stored.str().find(cfg.JWTSecret), std::string::npos);

  // A later start reads the same secret.
  config::Config again;
  again.DataDir = cfg.DataDir;
  ASSERT_TRUE(config::ensureJWTSecret(again).has_value());
  EXPECT_EQ(again.JWTSecret, cfg.JWTSecret);

  // Another data folder gets a secret of its own.
  config::Config other;
  other.DataDir = (tmp.path() / "other").string();
  ASSERT_TRUE(config::ensureJWTSecret(other).has_value());
  EXPECT_NE(other.JWTSecret, cfg.JWTSecret);
}

TEST(EnsureJWTSecret, LeavesASecretFromTheEnvironmentAlone) {
  TempDir tmp;
  config::Config cfg;
  cfg.DataDir = (tmp.path() / "data").string();
  cfg.JWTSecret = "from-the-environment";
  ASSERT_TRUE(config::ensureJWTSecret(cfg).has_value());
  EXPECT_EQ(cfg.JWTSecret, "from-the-environment");
  // With a secret already set, nothing may be written: a stored file would be a second secret that
  // differs from the one in use.
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "jwt_secret"));
}

// A kept secret too short to be a safe HMAC key is replaced, not used.
TEST(EnsureJWTSecret, ReplacesAShortKeptSecret) {
  TempDir tmp;
  tmp.write("data/jwt_secret", "short\n");
  config::Config cfg;
  cfg.DataDir = (tmp.path() / "data").string();
  ASSERT_TRUE(config::ensureJWTSecret(cfg).has_value());
  EXPECT_GE(cfg.JWTSecret.size(), 32u);
  EXPECT_NE(cfg.JWTSecret, "short");
  config::Config again;
  again.DataDir = cfg.DataDir;
  // Reading the same value again proves that the replacement was written over the short secret and
  // not just kept in memory.
  ASSERT_TRUE(config::ensureJWTSecret(again).has_value());
  EXPECT_EQ(again.JWTSecret, cfg.JWTSecret);
}

TEST(EnsureJWTSecret, ReportsADataFolderThatCannotBeMade) {
  TempDir tmp;
  // A regular file stands where a parent folder would have to be, so creating the folder fails
  // even for root, which missing permissions would not ensure.
  auto blocker = tmp.write("file", "x");
  config::Config cfg;
  cfg.DataDir = (blocker / "data").string();  // below a regular file
  auto r = config::ensureJWTSecret(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  // After a failure the configuration is left without a secret, not with one that was generated
  // but never stored.
  EXPECT_EQ(cfg.JWTSecret, "");
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before GoogleTest starts, because adminDistSeenBy takes the whole output as
  // the path. For the same reason no line end is printed. The comparison is by content, since
  // kPrintAdminDist is a string_view.
  if (argc == 2 && argv[1] == kPrintAdminDist) {
    std::cout << config::findAdminDist() << std::flush;
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
