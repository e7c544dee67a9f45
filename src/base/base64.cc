/*
 * Turns bytes into Base64 text and back, with alphabet and padding chosen by an Encoding. Both
 * directions collect bits in an integer: Encode splits 3 bytes into four 6-bit values, and Decode
 * joins four values into 3 bytes. Decode's tables are built from the same alphabet strings that
 * Encode indexes.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace velmora::base64 {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Alphabet a) { return a == Alphabet::kStd ? kStd : kURL; }

std::array<int8_t, 256> DecodeMap(Alphabet a) {
  std::array<int8_t, 256> m;
  // -1 marks a byte outside the alphabet, which Decode reports as illegal.
  m.fill(-1);
  auto chars = Chars(a);
  for (size_t i = 0; i < chars.size(); i++) m[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return m;
}

Error Illegal(size_t at) { return Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string Encode(std::string_view data, Encoding enc) {
  auto chars = Chars(enc.alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += chars[(v >> s) & 0x3f];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives 2 characters, two give 3, with the missing bits zero: "f" (0x66)
    // becomes 25 and 32, "Zg".
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += chars[(v >> 18) & 0x3f];
    out += chars[(v >> 12) & 0x3f];
    if (rest == 2) out += chars[(v >> 6) & 0x3f];
    if (enc.padding) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Encoding enc) {
  static const auto kStdMap = DecodeMap(Alphabet::kStd);
  static const auto kURLMap = DecodeMap(Alphabet::kURL);
  const auto& map = enc.alphabet == Alphabet::kStd ? kStdMap : kURLMap;

  // Positions in errors are those of the input, line ends included.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;           // characters in the current quantum
  size_t pad_at = 0;   // where padding began
  int pads = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (pads > 0) {
      // Only the padding of this quantum may follow the first "=".
      if (c == '=' && n + pads < 4) {
        pads++;
        continue;
      }
      return Illegal(i);
    }
    if (c == '=') {
      // A single character carries 6 bits, less than a byte, so padding needs at least two before
      // it.
      if (!enc.padding || n < 2) return Illegal(i);
      pad_at = i;
      pads = 1;
      continue;
    }
    int8_t v = map[static_cast<uint8_t>(c)];
    if (v < 0) return Illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  // "Zg=" gets here with n + pads = 3.
  if (pads > 0 && n + pads != 4) return Illegal(text.size());
  if (n == 1) return Illegal(pads > 0 ? pad_at : text.size());
  if (n > 0 && enc.padding && pads == 0) return Illegal(text.size());
  // Two characters carry 12 bits, so a shift by 4 leaves the byte. Three carry 18, hence the
  // shifts by 10 and 2.
  if (n == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (n == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace velmora::base64
