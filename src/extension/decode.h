// Strict reading of JSON records, member by member, as the extension's
// records are decoded: a required member that is absent or null, or any
// member of the wrong type, is an error of its own (kCocoaErrorDomain:
// kCoderValueNotFound for an absent or null value, kCoderReadCorrupt for
// text that is not JSON or a value of the wrong type).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora::extension {

// Parses a document that must be a JSON object.
Result<nlohmann::json> ParseObject(std::string_view text);

// Parses a listing reply: a JSON object whose member `list_key` is an array
// of records. Strings that hold bytes that are not UTF-8, or the escape of a
// lone surrogate (names that were never valid text), do not fail the whole
// reply: they read with U+FFFD in place of each bad sequence, and the member
// `name_key` of each record that held one is given back in *raw_names, by
// the record's index, as the server sent it: the bad bytes kept, a lone
// surrogate as the three bytes of its generalised UTF-8 form, so that such a
// name never passes for valid UTF-8.
Result<nlohmann::json> ParseListing(std::string_view text, std::string_view list_key, std::string_view name_key,
                                    std::map<size_t, std::string>* raw_names);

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
