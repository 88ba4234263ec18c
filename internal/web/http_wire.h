#pragma once

// The text of HTTP/1.1 on the wire that needs no HTTP library: header values, dates, and the
// status line and header fields of an answer.
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace web {

// s without the optional white space (spaces and tabs, RFC 9110 section 5.6.3) at its ends.
std::string_view trimOWS(std::string_view s);

// True when two header names (or other tokens) are equal but for the case of ASCII letters.
bool sameName(std::string_view a, std::string_view b);

// The status line's reason phrase; codes without a registered phrase get a generic one.
std::string_view reasonPhrase(int status);

// t as an RFC 9110 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", whatever the process
// locale.
std::string httpDate(time_t t);
// The current time as the Date header's value, formatted once a second per thread.
const std::string& httpDate();

// Parses the three HTTP-date forms that RFC 9110 asks recipients to accept: IMF-fixdate,
// RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
std::optional<time_t> parseHTTPDate(std::string_view text);

// Appends "name: value\r\n"; line breaks inside the value are dropped.
void appendHeader(std::string& out, std::string_view name, std::string_view value);

// True for the statuses whose answers carry no body (1xx, 204 and 304).
bool bodiless(int status);

// The status line and header fields of c's answer. length is the body's length, or -1 for a
// streamed body of unknown length (chunked for HTTP/1.1 clients, ended by closing for HTTP/1.0
// ones). The answer's own Content-Length, Transfer-Encoding and Connection fields are replaced
// by what the length, version and keepAlive call for.
std::string answerHead(const Context& c, unsigned version, bool keepAlive, std::int64_t length);

}  // namespace web
