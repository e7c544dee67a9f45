#include "extension/decode.h"

#include "base/json.h"
#include "base/text.h"
#include "fileprovider/errors.h"

namespace velmora::extension {

using fileprovider::kCocoaErrorDomain;
using fileprovider::kCoderReadCorrupt;
using fileprovider::kCoderValueNotFound;
using fileprovider::NewError;

Error KeyNotFound(std::string_view key) {
  return NewError(kCocoaErrorDomain, kCoderValueNotFound, fmt::format("json: no member {}", Quote(key)));
}

Error ValueNotFound(std::string_view key) {
  return NewError(kCocoaErrorDomain, kCoderValueNotFound, fmt::format("json: member {} is null", Quote(key)));
}

Error TypeMismatch(std::string_view key, std::string_view want) {
  return NewError(kCocoaErrorDomain, kCoderReadCorrupt, fmt::format("json: member {} is not {}", Quote(key), want));
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return NewError(kCocoaErrorDomain, kCoderReadCorrupt, "json: " + doc.error().message());
  if (!doc->is_object())
    return NewError(kCocoaErrorDomain, kCoderReadCorrupt, fmt::format("json: {} is not an object", doc->type_name()));
  return std::move(*doc);
}

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> RequiredString(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return KeyNotFound(key);
  if (it->is_null()) return ValueNotFound(key);
  if (!it->is_string()) return TypeMismatch(key, "a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> OptionalString(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return TypeMismatch(key, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<int64_t>> OptionalInt64(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return std::optional<int64_t>();
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return TypeMismatch(key, "a 64-bit integer");
    return std::optional<int64_t>(v->get<int64_t>());
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18)
      return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  return TypeMismatch(key, "a 64-bit integer");
}

}  // namespace velmora::extension
