// Small text helpers of the launcher's logic.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Without leading and trailing white space.
std::string trim(std::string_view text);
// ASCII letters in lower case; other bytes as they are.
std::string lower(std::string text);
// The value of key in a JSON object as text: a string as it is, anything else as its JSON
// spelling; nothing when the key is missing or null.
std::optional<std::string> textAt(const nlohmann::json& object, const char* key);

}  // namespace launcher
