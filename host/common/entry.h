// What the Windows host works out before it makes its window, kept free of the Windows API
// so that it builds and is tested on every platform: the entry-point arguments from the
// command line, and the window's place and size at the nearest monitor's DPI.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The most UTF-16 units of one argument that are read.
inline constexpr std::size_t kMaxArgumentUnits = 32767;

// One argument for the logic: its UTF-16 (at most kMaxArgumentUnits units) converted to UTF-8
// strictly; an argument that cannot be converted (an unpaired surrogate) becomes empty.
std::string argumentToUtf8(std::u16string_view argument);

// The command line as the system split it, without its first element (the program's path).
std::vector<std::string> entryArguments(const std::vector<std::u16string>& commandLine);

// A logical coordinate or length at a monitor's DPI (96 is 100 %), truncated to whole pixels.
int scaleForDpi(int logical, unsigned dpi);

}  // namespace host
