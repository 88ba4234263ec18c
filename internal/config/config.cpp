/*
 * Turns environment variables into a Config and fills gaps from disk. Load reads the variables
 * through env and envInt and opens no file; a malformed number yields its default instead of an
 * error. ensureJWTSecret must run after Load, because it needs DataDir and acts only while
 * JWTSecret is still empty. findAdminDist uses no Config and searches a fixed list of folders.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/random.h"
#include "base/strings.h"

namespace config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJWTSecretFile = "jwt_secret";

// Empty when the link cannot be read, and findAdminDist then skips the folder beside the
// executable.
std::string executableDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

bool holdsIndex(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir / "index.html", ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  auto t = base::trimSpace(v);
  return t.empty() ? fallback : t;
}

std::int64_t envInt(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  auto text = env(name, "");
  std::int64_t v = 0;
  // Parsing stops at the first character that is not part of the number, so end must reach the end
  // of the text: "50ms" parses as 50 but leaves "ms" and gives the fallback. Overflow sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min ||
      v > max) {
    return fallback;
  }
  return v;
}

Config Load() {
  Config c;
  c.HTTPAddr = env("HTTP_ADDR", ":8090");
  c.DatabaseURL = env("DATABASE_URL", "");
  c.RedisAddr = env("REDIS_ADDR", "127.0.0.1:6382");
  // Read without env, so that spaces around the password are kept.
  if (const char* pw = std::getenv("REDIS_PASSWORD")) c.RedisPassword = pw;
  c.MinioEndpoint = env("MINIO_ENDPOINT", "127.0.0.1:9020");
  c.MinioAccess = env("MINIO_ACCESS_KEY", "specimen");
  c.MinioSecret = env("MINIO_SECRET_KEY", "");
  c.MinioBucket = env("MINIO_BUCKET", "specimen");
  c.MinioSSL = env("MINIO_USE_SSL", "false") == "true";
  c.JWTSecret = env("JWT_SECRET", "");
  c.DataDir = env("DATA_DIR", "");
  if (c.DataDir.empty()) {
    const char* pd = std::getenv("ProgramData");
    c.DataDir = (pd != nullptr && *pd != '\0') ? std::string(pd) + "\\Tarnwick\\data" : "data";
  }
  c.AdminDist = env("ADMIN_DIST", "");
  c.SeedPasswordAdmin = env("SEED_PASSWORD_ADMIN", "");
  c.SeedPasswordLabAdmin = env("SEED_PASSWORD_LABADMIN", "");
  c.SeedPasswordTeacher = env("SEED_PASSWORD_TEACHER", "");
  c.SeedPasswordStudent = env("SEED_PASSWORD_STUDENT", "");
  // The fallback is not held to the range: 0 lies below the minimum of 1, so unset, "0" and "2000"
  // all give 0.
  c.DBPoolSize = static_cast<int>(envInt("DB_POOL_SIZE", 0, 1, 1000));
  c.DBPoolWaitMs = static_cast<int>(envInt("DB_POOL_WAIT_MS", 5000, 1, 600'000));
  c.UploadMaxBytes = envInt("UPLOAD_MAX_BYTES", 256LL << 20, 1, 1LL << 40);
  return c;
}

std::string findAdminDist() {
  std::vector<fs::path> candidates;
  if (auto dir = executableDir(); !dir.empty()) candidates.push_back(fs::path(dir) / "admin");
  candidates.push_back(fs::path("..") / "varrowdesk" / "dist");
  candidates.push_back(fs::path("apps") / "varrowdesk" / "dist");
  // The first folder with an index.html wins. The two source tree paths depend on the working
  // directory.
  for (const auto& c : candidates) {
    if (!holdsIndex(c)) continue;
    std::error_code ec;
    auto abs = fs::absolute(c, ec);
    return ec ? c.string() : abs.lexically_normal().string();
  }
  return {};
}

std::expected<void, std::string> ensureJWTSecret(Config& cfg) {
  if (!cfg.JWTSecret.empty()) return {};
  std::error_code ec;
  fs::create_directories(cfg.DataDir, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", cfg.DataDir, ec.message()));
  auto path = fs::path(cfg.DataDir) / kJWTSecretFile;

  std::ifstream in(path);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto secret = base::trimSpace(ss.str());
    // A shorter text, such as an empty file, counts as unusable and is overwritten below.
    if (secret.size() >= 32) {
      cfg.JWTSecret = secret;
      return {};
    }
  }

  // First start (or an unusable file): write a fresh secret readable by the owner only.
  auto secret = base::randomHex(32);
  // The mode given to open applies only when the file is created, so fchmod sets it again for one
  // that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  ::fchmod(fd, 0600);
  auto line = secret + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close stands left of && so that it runs even after a failed or short write. JWTSecret is set
  // only once both succeed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  cfg.JWTSecret = secret;
  return {};
}

}  // namespace config
