// The specimen server: reads its settings from the environment, opens the database and
// Redis, chooses the attachment store, and serves the API until SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "blob/blob.h"
#include "config/config.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "store/store.h"
#include "web/http_server.h"

namespace {

[[noreturn]] void fatal(const std::string& line) {
  base::logLine(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Creates dir and its parents with mode 0755.
std::expected<void, std::string> makeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir " + dir.string() + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  return {};
}

}  // namespace

int main() {
  // The allocator would give each of the many worker threads a pool of its own, and every
  // pool keeps the large transfer buffers it once held: the server's memory would climb with
  // each thread that ever moved a file. Two pools serve the workers as fast.
  mallopt(M_ARENA_MAX, 2);

  // Signals are taken synchronously by the main thread; every thread started later
  // inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  config::Config cfg = config::Load();
  if (cfg.AdminDist.empty()) cfg.AdminDist = config::findAdminDist();

  if (cfg.DatabaseURL.empty()) fatal("postgres: DATABASE_URL is not set");
  if (auto r = config::ensureJWTSecret(cfg); !r) fatal("jwt secret: " + r.error());

  store::SeedPasswords passwords{
      cfg.SeedPasswordAdmin, cfg.SeedPasswordLabAdmin, cfg.SeedPasswordTeacher,
      cfg.SeedPasswordStudent,
      (std::filesystem::path(cfg.DataDir) / "initial-passwords.txt").string()};
  auto pool = store::Open(cfg.DatabaseURL, passwords,
                          {cfg.DBPoolSize, std::chrono::milliseconds(cfg.DBPoolWaitMs)});
  if (!pool) fatal("postgres: " + pool.error());

  redis::Client rdb(cfg.RedisAddr, cfg.RedisPassword);
  if (auto r = rdb.ping(); !r) fatal("redis: " + r.error());

  // Attachments go to the object store when it answers, else to a folder under DataDir. The
  // choice is made once: the server never switches stores while it runs.
  // Upload bodies, and attachments on their way to the object store, wait next to the files
  // they become, not in a small /tmp.
  auto tempDir = std::filesystem::path(cfg.DataDir) / "tmp";
  if (auto r = makeDirs(tempDir); !r) fatal("uploads: " + r.error());
  std::shared_ptr<blob::Store> files;
  std::string why = "MINIO_SECRET_KEY is not set";
  if (!cfg.MinioSecret.empty()) {
    auto minio = blob::NewMinio({cfg.MinioEndpoint, cfg.MinioAccess, cfg.MinioSecret,
                                 cfg.MinioBucket, cfg.MinioSSL, tempDir});
    if (minio) {
      files = *minio;
      base::logf("attachments: object store {}, bucket {}", cfg.MinioEndpoint, cfg.MinioBucket);
    } else {
      why = minio.error();
    }
  }
  if (!files) {
    base::logf("minio unavailable ({}), using local files", why);
    auto dir = std::filesystem::path(cfg.DataDir) / "files";
    auto disk = blob::NewDisk(dir);
    if (!disk) fatal("files: " + disk.error());
    files = *disk;
    base::logf("attachments: local files in {}", dir.string());
  }

  auto server = httpserver::New(cfg, **pool, rdb, files);
  // The overdue sweep runs beside the requests for as long as the server serves.
  std::jthread sweep([&server](std::stop_token stop) { server->RunOverdueLoop(stop); });
  auto router = server->Router();

  web::ServerOptions http;
  http.uploadMaxBytes = static_cast<std::uint64_t>(cfg.UploadMaxBytes);
  http.tempDir = tempDir;
  base::logf("specimen server listening {}", cfg.HTTPAddr);
  auto listener = web::HttpServer::listen(cfg.HTTPAddr, *router, http);
  if (!listener) fatal(listener.error());
  (*listener)->start();

  int sig = 0;
  sigwait(&signals, &sig);
  base::logLine("shutting down");
  // Running requests finish and answer; idle connections are closed.
  (*listener)->stop();
  sweep.request_stop();
  sweep.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rdb.close();
  (*pool)->close();
  // Requests still running may use the server: leave without running destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}
