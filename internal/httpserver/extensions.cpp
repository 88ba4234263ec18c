// The extension hooks (sensor readings, door access, notifications): each accepted call is
// kept in the operation log with its body.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/utf8.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {
namespace {

// A request body as text PostgreSQL can store: unchanged when it is UTF-8 without NUL bytes,
// else each byte that begins no UTF-8 character written as "\xNN", so the log keeps what came.
std::string storableText(std::string_view body) {
  if (base::validText(body)) return std::string(body);
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  while (!body.empty()) {
    auto n = base::utf8Char(body);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(body[0]));
      n = 1;
    } else {
      out.append(body.substr(0, n));
    }
    body.remove_prefix(n);
  }
  return out;
}

}  // namespace

void Server::acceptExtension(web::Context& c) {
  auto user = current(c);
  // The routes have no parameters, so the path is the matched pattern with its prefix.
  audit(db_, user.id, user.username, "扩展接口", c.path(), storableText(c.body()));
  c.json(202, web::JSON{{"accepted", true}});
}

}  // namespace httpserver
