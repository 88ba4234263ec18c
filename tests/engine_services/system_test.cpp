// Preferences, folders, environment, decoding, hashing and the program's own path.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <fstream>

#include "engine/engine.h"
#include "loop.h"

using namespace std::chrono_literals;
using services_test::runUntil;

namespace {

// Sets an environment variable for one scope, then puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied first, because the pointer from
  // getenv may not survive a change to the environment.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that was unset before is removed again, not left as an empty string.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SystemTest, PreferencesPersistInTheUsersConfigurationFolder) {
  // Holds because main points the configuration folder at a fresh temporary one for each run.
  EXPECT_EQ(engine::preference("tarnwick_runtime_dir"), std::nullopt);
  engine::setPreference("tarnwick_runtime_dir", "/opt/运行时 folder");
  engine::setPreference("other", "");
  EXPECT_EQ(engine::preference("tarnwick_runtime_dir"), "/opt/运行时 folder");
  // A stored empty string is a value and differs from a missing preference.
  EXPECT_EQ(engine::preference("other"), "");

  // A fresh reader of the file under $XDG_CONFIG_HOME sees the values: they were written out.
  QString file = QString(getenv("XDG_CONFIG_HOME")) + "/quenmark/quenmark.ini";
  {
    QSettings reader(file, QSettings::IniFormat);
    EXPECT_EQ(reader.value("tarnwick_runtime_dir").toString().toStdString(), "/opt/运行时 folder");
  }
  engine::removePreference("tarnwick_runtime_dir");
  EXPECT_EQ(engine::preference("tarnwick_runtime_dir"), std::nullopt);
  QSettings reader(file, QSettings::IniFormat);
  EXPECT_FALSE(reader.contains("tarnwick_runtime_dir"));
  // Removing one key must leave the others in the file.
  EXPECT_TRUE(reader.contains("other"));
}

TEST(SystemTest, TempDirectoryFollowsTmpdir) {
  QTemporaryDir folder;
  {
    // The converted path is a temporary that lives to the end of this statement; setenv has copied
    // it by then.
    ScopedEnv tmpdir("TMPDIR", folder.path().toLocal8Bit().constData());
    EXPECT_EQ(engine::tempDirectory(), folder.path().toStdString());
  }
  ScopedEnv unset("TMPDIR", nullptr);
  EXPECT_EQ(engine::tempDirectory(), "/tmp");
}

TEST(SystemTest, EnvironmentTellsUnsetFromEmpty) {
  {
    ScopedEnv set("ENGINE_SERVICES_PROBE", "");
    EXPECT_EQ(engine::environment("ENGINE_SERVICES_PROBE"), "");
  }
  // The inner scope has removed the variable again, provided the caller's environment did not
  // define it.
  EXPECT_EQ(engine::environment("ENGINE_SERVICES_PROBE"), std::nullopt);
}

TEST(SystemTest, DecodeAnsiFollowsTheLocale) {
  struct Case {
    const char* locale;
    std::string bytes, text;
  };
  // Each stray byte becomes one U+FFFD: "\xe5\x90" is two bytes of a three-byte character and
  // gives two, "\xc3" gives one. The "a\xff" literal is split because a hex escape would otherwise
  // take in the following b.
  std::vector<Case> cases = {
      {"C.UTF-8", "启动完成 ok", "启动完成 ok"},
      {"C.UTF-8", "", ""},
      {"C.UTF-8",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte becomes U+FFFD
      // A character cut short at the end is no character, and still shows.
      {"C.UTF-8", "ab\xe5\x90", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"C.UTF-8", "\xc3", "\xEF\xBF\xBD"},
      // The C locale's ASCII is read as UTF-8, as Qt reads file names there.
      {"C", "数据 ok", "数据 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + (" " + c.bytes));
    // setlocale returns null for a locale the system lacks, and decoding would then be tested
    // under the wrong one.
    ASSERT_TRUE(setlocale(LC_CTYPE, c.locale));
    EXPECT_EQ(engine::decodeAnsi(c.bytes), c.text);
  }
  setlocale(LC_CTYPE, "C.UTF-8");  // the suite's own
}

TEST(SystemTest, Sha256OfAFileArrivesOnTheUiThreadLater) {
  QTemporaryDir folder;
  std::string big = folder.path().toStdString() + "/big.bin";
  std::string empty = folder.path().toStdString() + "/empty.bin";
  {
    // 5243003 bytes; the odd 123 at the end keep the size from being a multiple of any usual block
    // size, so the last block is a partial one.
    std::string bytes(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 253);
    std::ofstream(big, std::ios::binary) << bytes;
    // Braces matter: with parentheses this would declare a stream named empty and create no file.
    std::ofstream{empty};
  }
  struct Case {
    std::string file;
    std::optional<std::string> digest;  // nothing: an error
  };
  std::vector<Case> cases = {
      {big, "9742f57904bd5bcce9ab2b9a08b7f126885e4a92874a5e4933b8c8e04716ae67"},
      {empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {folder.path().toStdString() + "/missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The optional tells whether the callback ran, the expected inside it whether hashing worked.
    std::optional<std::expected<std::string, std::string>> result;
    bool onUiThread = false;
    engine::sha256File(c.file, [&](auto r) {
      onUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
      result = std::move(r);
    });
    // Even for the missing file, the callback must not run inside the call.
    EXPECT_FALSE(result);
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(onUiThread);
    if (c.digest) {
      ASSERT_TRUE(*result) << result->error();
      // The first star opens the optional, the second the expected.
      EXPECT_EQ(**result, *c.digest);
    } else {
      EXPECT_FALSE(*result);
    }
  }
}

TEST(SystemTest, ProgramPathAndPlatform) {
  auto path = engine::programPath();
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe"));
  // Ties the test to the name of its executable; renaming the build target breaks it.
  EXPECT_EQ(path.filename(), "engine_services_test");
  EXPECT_EQ(engine::platformName(), "linux");
}

}  // namespace
