/*
 * Runs the rest of a handler chain inside a try block, so that what its next() call throws is
 * logged and becomes a 500, and adds cross-origin headers, cutting the chain short for OPTIONS.
 */
#include "web/layers.h"

#include <execinfo.h>

#include <exception>
#include <string>

#include "base/log.h"

namespace web {
namespace {

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The strings share one allocation with the array, so a single free releases both; on null the
  // trace stays empty.
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += symbols[i];
    out += "\n";
  }
  ::free(symbols);
  return out;
}

void answerPanic(Context& c, const std::string& what) {
  base::logf("[Recovery] panic recovered: {} {}: {}\n{}", c.method(), c.path(), what,
             stackTrace());
  c.resetResponse();
  c.setStatus(500);
  c.abort();
}

}  // namespace

void recovery(Context& c) {
  try {
    c.next();
  } catch (const std::exception& e) {
    answerPanic(c, e.what());
  } catch (...) {
    answerPanic(c, "unknown exception");
  }
}

void cors(Context& c) {
  c.setHeader("Access-Control-Allow-Origin", "*");
  c.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Lab-Id");
  c.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  // Tested after the headers are set, because a preflight answer needs them too.
  if (c.method() == "OPTIONS") {
    c.setStatus(204);
    c.abort();
  }
}

}  // namespace web
