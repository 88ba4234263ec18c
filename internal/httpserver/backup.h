// Running PostgreSQL's own client tools (pg_dump, pg_restore) for the backup routes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace httpserver {

#ifdef _WIN32
inline constexpr std::string_view kPgDump = "pg_dump.exe";
inline constexpr std::string_view kPgRestore = "pg_restore.exe";
#else
inline constexpr std::string_view kPgDump = "pg_dump";
inline constexpr std::string_view kPgRestore = "pg_restore";
#endif

// The longest tail of a tool's output that a failure message carries.
inline constexpr std::size_t kToolOutputTail = 400;

// Where and as whom the tools connect.
struct PGTarget {
  std::string host;  // an IPv6 address without its brackets
  std::string port;  // "5432" when the URL names none
  std::string user;
  std::string password;  // may be empty
  std::string database;  // the URL path without its leading "/"
};

// Reads a "postgres://" or "postgresql://" URL (RFC 3986 form, percent-encoded parts decoded).
// Its query options are not passed on. Refuses a URL that cannot be parsed, that names no
// user, or that names more than one host.
std::expected<PGTarget, std::string> parseDatabaseURL(std::string_view url);

// The program to run for a tool: the file of that name in "pgsql/bin" inside exeDir when it
// exists and is not a folder, else the bare name, to be looked up on the search path.
std::string pgTool(std::string_view name, const std::filesystem::path& exeDir);
// The same beside the server's own executable; the bare name when that cannot be told.
std::string pgTool(std::string_view name);

// Runs the tool (found through pgTool) with the arguments, without a shell, with the
// server's environment plus PGPASSWORD (the password never goes on the command line), and
// waits for its end, collecting standard output and standard error together. The tool is
// killed (and reaped) when the client of c goes away. Nothing on success; on failure (the
// tool cannot start, ends with a non-zero status or is killed) the failure text: the
// collected output trimmed, its last kToolOutputTail bytes (utf8Tail) when longer, or the
// start or exit failure when it is empty.
std::expected<void, std::string> runPG(const web::Context& c, std::string_view tool,
                                       const std::vector<std::string>& args,
                                       const PGTarget& target);

}  // namespace httpserver
