// Strict reading of JSON records, member by member, as the extension's
// records are decoded: a required member that is absent or null, or any
// member of the wrong type, is an error of its own (kCocoaErrorDomain:
// kCoderValueNotFound for an absent or null value, kCoderReadCorrupt for
// text that is not JSON or a value of the wrong type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora::extension {

// Parses a document that must be a JSON object.
Result<nlohmann::json> ParseObject(std::string_view text);

// Members are matched exactly (case matters). `where` names the record in errors.
Result<std::string> RequiredString(const nlohmann::json& obj, std::string_view key);
Result<std::optional<std::string>> OptionalString(const nlohmann::json& obj, std::string_view key);
Result<std::optional<int64_t>> OptionalInt64(const nlohmann::json& obj, std::string_view key);
// The member, or nullptr when absent or null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

// Errors of the decoder, for callers that check shapes of their own.
Error KeyNotFound(std::string_view key);
Error ValueNotFound(std::string_view key);
Error TypeMismatch(std::string_view key, std::string_view want);

}  // namespace velmora::extension
