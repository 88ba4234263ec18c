// Which texts the URL launcher hands to the system's "open", the one rule of both backends:
// kept apart from Qt and the Windows API so that it is tested once, on every platform.
#pragma once

#include <string_view>

namespace plugins {

// True for an absolute URL (RFC 3986): a scheme of two or more characters (a letter, then
// letters, digits, "+", "-" or "."), a colon, and the rest made of URL characters only: no
// spaces, control characters, quotes or "<>\^`{|}", and "%" only before two hex digits. Bytes
// of UTF-8 text beyond ASCII are allowed. A one-letter "scheme" is a drive letter ("C:..."),
// a file path rather than a URL, and a text without a scheme names no program to open it with.
bool isOpenableUrl(std::string_view url);

}  // namespace plugins
