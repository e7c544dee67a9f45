/*
 * Writes JSON in the escaped form peers expect and reads members back with type checks. Parse
 * turns the library's exceptions into Error values. The typed getters share Find for the lookup
 * and TypeError for the message, so absent, null and wrongly typed members are treated alike in
 * each.
 */
#include "base/json.h"

#include "base/text.h"

namespace velmora::json {

std::string Marshal(const Value& v, int indent) {
  // The replace handler keeps dump from throwing on invalid UTF-8. Other non-ASCII text stays as
  // raw bytes, which the loop below relies on.
  std::string s = v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // These characters occur only inside strings, so replacing them keeps the document valid.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9; with the loop's own step, i passes
      // all three.
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." -> drop the bracketed tag
    if (auto p = msg.find("] "); p != std::string::npos && msg[0] == '[') msg = msg.substr(p + 2);
    return Error::New(msg);
  }
}

// The pointer leads into `obj` and is good only while that member stays in place. Among keys that
// differ only in case, the first in the object's sorted order wins.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  std::string want = ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (ToLower(it.key()) == want) return &*it;
  return nullptr;
}

namespace {
// For a string found under "port" where a number is wanted: "json: cannot unmarshal string into
// field port of type int64".
Error TypeError(std::string_view key, const nlohmann::json& v, const char* want) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
}
}  // namespace

Result<std::string> GetString(const nlohmann::json& obj, std::string_view key, std::string fallback) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) return TypeError(key, *v, "string");
  return v->get<std::string>();
}

Result<bool> GetBool(const nlohmann::json& obj, std::string_view key, bool fallback) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  return v->get<bool>();
}

Result<int64_t> GetInt(const nlohmann::json& obj, std::string_view key, int64_t fallback) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return fallback;
  // A number written as 1.0 is parsed as floating point, so it is refused, not rounded.
  if (!v->is_number_integer()) return TypeError(key, *v, "int64");
  return v->get<int64_t>();
}

}  // namespace velmora::json
