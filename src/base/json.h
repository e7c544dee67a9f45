// JSON as this program's files and peers need it. Parsing is nlohmann-json;
// Marshal writes the form our peers read: keys in insertion order, "<", ">"
// and "&" as \u003c \u003e \u0026, invalid UTF-8 replaced, no trailing newline.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::json {

using Value = nlohmann::ordered_json;

// indent < 0: compact; otherwise that many blanks per level.
std::string Marshal(const Value& v, int indent = -1);

// Parses a whole document; the error carries the decoder's message.
Result<nlohmann::json> Parse(std::string_view text);

// The member `key` of an object, matched exactly first, then without regard
// to ASCII case (as our peers' decoders match fields); nullptr when absent or when
// `obj` is not an object.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);

// Typed reads of a member: the fallback when absent or null; an error when
// present with the wrong type.
Result<std::string> GetString(const nlohmann::json& obj, std::string_view key, std::string fallback = {});
Result<bool> GetBool(const nlohmann::json& obj, std::string_view key, bool fallback = false);
Result<int64_t> GetInt(const nlohmann::json& obj, std::string_view key, int64_t fallback = 0);

}  // namespace velmora::json
