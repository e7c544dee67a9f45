/*
 * Turns JSON text into checked values, with failures reported as Cocoa-domain errors. ParseObject
 * handles well-formed text, and the member readers then pick typed values out of the resulting
 * object. ParseListing gives badly encoded replies a second chance: ScanString rewrites each
 * string token, the mended text is parsed again, and the original bytes of affected record names
 * are returned separately.
 */
#include "extension/decode.h"

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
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
  // The decoder's message quotes what it read, which may be any bytes at all.
  if (!doc) return NewError(kCocoaErrorDomain, kCoderReadCorrupt, "json: " + utf8::Valid(doc.error().message()));
  // A bare array or number is valid JSON but still refused: [1] gives "json: array is not an
  // object".
  if (!doc->is_object())
    return NewError(kCocoaErrorDomain, kCoderReadCorrupt, fmt::format("json: {} is not an object", doc->type_name()));
  return std::move(*doc);
}

namespace {

std::optional<char32_t> Hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t i = at; i < at + 4; i++) {
    char c = t[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// A string token of a JSON text: where it ends, its text with every bad
// sequence written as the escape of U+FFFD, and its bytes as sent.
struct StringToken {
  size_t end = 0;
  // clean keeps its quotes and escapes, so it can go straight back into JSON text; raw is unquoted
  // and unescaped, so it can be compared with a member name.
  std::string clean, raw;
  bool bad = false;
};

// The string token that starts at t[at] == '"'; nullopt when it does not end.
std::optional<StringToken> ScanString(std::string_view t, size_t at) {
  StringToken s;
  s.clean += '"';
  size_t i = at + 1;
  auto replaced = [&](size_t skip) {
    s.bad = true;
    s.clean += "\\ufffd";
    i += skip;
  };
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      s.clean += '"';
      s.end = i + 1;
      return s;
    }
    if (c == '\\') {
      if (i + 1 >= t.size()) return std::nullopt;
      const char e = t[i + 1];
      if (e != 'u') {
        // The two strings pair up by position: n in kFrom maps to a line feed in kTo. An unknown
        // escape stays as sent in clean, so the second parse still rejects it.
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        size_t k = kFrom.find(e);
        s.raw += k == std::string_view::npos ? e : kTo[k];
        s.clean.append(t.substr(i, 2));
        i += 2;
        continue;
      }
      auto cp = Hex4(t, i + 2);
      if (!cp) return std::nullopt;
      // A pair takes twelve characters, two escapes of six. D83D followed by DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
        if (auto low = Hex4(t, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
          utf8::Append(&s.raw, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
          s.clean.append(t.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (*cp >= 0xD800 && *cp <= 0xDFFF) {  // a lone surrogate
        // Encoded by hand as three bytes: D800 becomes ED A0 80. Only this escape's six characters
        // are skipped, so an escape that follows is judged on its own.
        s.raw += static_cast<char>(0xE0 | (*cp >> 12));
        s.raw += static_cast<char>(0x80 | ((*cp >> 6) & 0x3F));
        s.raw += static_cast<char>(0x80 | (*cp & 0x3F));
        replaced(6);
        continue;
      }
      utf8::Append(&s.raw, *cp);
      s.clean.append(t.substr(i, 6));
      i += 6;
      continue;
    }
    if (c < 0x80) {
      s.clean += static_cast<char>(c);
      s.raw += static_cast<char>(c);
      i++;
      continue;
    }
    utf8::Rune r = utf8::Next(t, i);
    // One byte is replaced at a time, so FF FE yields two U+FFFD and scanning resumes at the very
    // next byte.
    if (!r.valid) {
      s.raw += static_cast<char>(c);
      replaced(1);
      continue;
    }
    s.clean.append(t.substr(i, r.size));
    s.raw.append(t.substr(i, r.size));
    i += r.size;
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> ParseListing(std::string_view text, std::string_view list_key, std::string_view name_key,
                                    std::map<size_t, std::string>* raw_names) {
  auto doc = ParseObject(text);
  if (doc) return doc;
  // Read again with every bad string mended, noting the names that held one.
  struct Frame {
    bool object = false;
    // Set after { and after a comma in an object, so that the next string is taken as a key.
    bool expect_key = false;
    std::string key;   // an object's member being read
    size_t index = 0;  // an array's element being read
  };
  std::vector<Frame> stack;
  std::string clean;
  clean.reserve(text.size());
  // Held back until the second parse succeeds, so a failed call leaves *raw_names as it was.
  std::map<size_t, std::string> names;
  bool mended = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c != '"') {
      if (c == '{' || c == '[') stack.push_back(Frame{c == '{', c == '{', {}, 0});
      else if ((c == '}' || c == ']') && !stack.empty()) stack.pop_back();
      else if (c == ',' && !stack.empty()) {
        if (stack.back().object) stack.back().expect_key = true;
        else stack.back().index++;
      }
      clean += c;
      i++;
      continue;
    }
    auto token = ScanString(text, i);
    if (!token) return doc.error();
    i = token->end;
    clean += token->clean;
    mended = mended || token->bad;
    if (!stack.empty() && stack.back().object && stack.back().expect_key) {
      stack.back().key = std::move(token->raw);
      stack.back().expect_key = false;
      continue;
    }
    // The name of a record of the list: {"<list_key>": [{"<name_key>": here}]}.
    if (token->bad && stack.size() == 3 && stack[0].object && stack[0].key == list_key && !stack[1].object &&
        stack[2].object && stack[2].key == name_key)
      names[stack[1].index] = std::move(token->raw);
  }
  // With no bad string found, clean is the same text again, and a second parse would fail the same
  // way.
  if (!mended) return doc.error();
  auto again = ParseObject(clean);
  if (!again) return again.error();
  raw_names->merge(names);
  return again;
}

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Uses find rather than Member because absent and null need different errors.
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
    // The parser stores non-negative integers as unsigned, and 9223372036854775808 would turn
    // negative if read as int64_t, so it is refused.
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
