// Small helpers the plug-ins share: arguments parsed from JSON text and answers written back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/plugin.h"

namespace plugins {

// The arguments of a call, or nothing when they are not JSON.
inline std::optional<nlohmann::json> parseArguments(const char* json) {
  auto value = nlohmann::json::parse(json != nullptr ? json : "null", nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

inline void replyJson(EngineReply* reply, const nlohmann::json& result) {
  EngineReplySuccess(reply, result.dump().c_str());
}

inline void replyBadArguments(EngineReply* reply, const std::string& method) {
  EngineReplyError(reply, "bad-arguments", ("bad arguments to " + method).c_str());
}

inline void replyUnknownMethod(EngineReply* reply, const std::string& method) {
  EngineReplyError(reply, "unknown-method", ("no method " + method).c_str());
}

// A number member of an object, when there is one.
inline std::optional<double> numberAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A string member of an object, when there is one.
inline std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A boolean member of an object, when there is one.
inline std::optional<bool> boolAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace plugins
