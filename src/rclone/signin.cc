// Browser sign-in through `rclone authorize`.
#include <cctype>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"
#include "rclone/token.h"

namespace velmora::rclone {

// \S+ takes the state up to the next blank, so words that follow the address on the same line are
// left out.
const std::regex kAuthURLRE(R"(https?://127\.0\.0\.1:\d+/auth\?state=\S+)");

std::optional<std::string> PasteBlock(std::string_view out) {
  // As the pattern (?s)--->\s*(.*?)\s*<---End paste: the first arrow that an
  // end marker follows, up to the nearest end marker.
  size_t arrow = out.find("--->");
  if (arrow == std::string_view::npos) return std::nullopt;
  // The search starts behind the arrow, so the length below cannot be negative; it is 0 when the
  // markers touch. If no end marker follows the first arrow, none follows a later one either, so
  // one try is enough.
  size_t end = out.find("<---End paste", arrow + 4);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(TrimSpace(out.substr(arrow + 4, end - arrow - 4)));
}

// Checks form only: an empty access token passes, and callers must ask Usable() themselves. An
// empty expiry leaves the field at its default.
Result<Token> ParseToken(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Error::New("token: invalid JSON");  // the decoder's message would quote the token
  if (!doc->is_object()) return Error::New("token: not a JSON object");
  Token t;
  auto access = json::GetString(*doc, "access_token");
  auto type = json::GetString(*doc, "token_type");
  auto refresh = json::GetString(*doc, "refresh_token");
  auto expiry = json::GetString(*doc, "expiry");
  // All four results are checked before any is dereferenced; the first bad one in this order gives
  // the error.
  for (const auto* r : {&access, &type, &refresh, &expiry})
    if (!*r) return r->error();
  t.access_token = *access;
  t.token_type = *type;
  t.refresh_token = *refresh;
  if (!expiry->empty()) {
    auto when = ParseRFC3339(*expiry);
    if (!when) return Error::New("token: expiry is no RFC 3339 time");
    t.expiry = *when;
  }
  return t;
}

Result<TokenData> DecodeAuthorizeOutput(std::string_view text) {
  // Text with a brace but no usable token is not refused here. It goes on to Base64, which fails
  // on the brace.
  if (HasPrefix(text, "{")) {
    if (auto t = ParseToken(text); t && t->Usable()) return TokenData{std::string(text), *t};
  }
  std::optional<std::string> blob;
  // The first encoding that accepts the text wins. The alphabets differ in two characters only, so
  // text that uses neither of them gives the same bytes in both.
  for (auto enc : {base64::kStdEncoding, base64::kRawStdEncoding, base64::kURLEncoding, base64::kRawURLEncoding}) {
    if (auto b = base64::Decode(text, enc)) {
      blob = std::move(*b);
      break;
    }
  }
  if (!blob) return Error::New("rclone authorize: unrecognised token format");
  auto obj = json::Parse(*blob);
  if (!obj || !obj->is_object()) {
    // Names the JSON type at most and never quotes the blob, which may hold a token.
    Error why = obj ? Error::New("json: cannot unmarshal " + std::string(obj->type_name()) + " into an object")
                    : Error::New("invalid JSON");
    return Errorf("rclone authorize: decode blob: {}", why);
  }
  // A "token" member settles the matter: if it is bad, the blob is not tried as a token itself. A
  // string is passed on unchanged, while an object is written out anew, so its spacing and key
  // order may change.
  if (auto it = obj->find("token"); it != obj->end()) {
    std::string token_json = it->is_string() ? it->get<std::string>() : it->dump();
    auto t = ParseToken(token_json);
    if (!t || !t->Usable()) return Error::New("rclone authorize: token JSON invalid");
    return TokenData{token_json, *t};
  }
  auto t = ParseToken(*blob);
  if (!t || !t->Usable()) return Error::New("rclone authorize: blob has no token");
  return TokenData{*blob, *t};
}

// Blocks until rclone ends, which takes as long as the user needs in the browser. Meanwhile on_url
// is called for each line of standard error that holds a sign-in address, so the caller can show
// it while rclone waits.
Result<TokenData> AuthorizeBackend(const Context& ctx, std::string_view backend, std::optional<log::Logger> log,
                                   std::function<void(const std::string&)> on_url,
                                   const std::vector<std::string>& client, bool open_browser) {
  if (auto e = CheckValue("argument", backend)) return Errorf("rclone authorize: {}", e);
  // The name becomes part of an environment variable's name below, so only lower-case letters and
  // digits are let through.
  if (backend.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos)
    return Error::New(fmt::format("rclone authorize: invalid backend {}", Quote(backend)));
  std::vector<std::string> args{"authorize", std::string(backend)};
  if (!open_browser) args.push_back("--auth-no-open-browser");
  process::Options opts;
  // Anything but two values with a non-empty id is ignored without an error. An empty secret is
  // still passed on.
  if (client.size() == 2 && !client[0].empty()) {
    // rclone takes a backend's options from RCLONE_<BACKEND>_<OPTION>: the
    // client secret stays out of the command line, which every local user
    // can read.
    auto upper = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    };
    for (const auto& [key, value] : {std::pair{"client_id", client[0]}, std::pair{"client_secret", client[1]}}) {
      if (auto e = CheckValue(key, value)) return Errorf("rclone authorize: {}", e);
      // For "drive" and "client_id" this sets RCLONE_DRIVE_CLIENT_ID.
      opts.env["RCLONE_" + upper(backend) + "_" + upper(key)] = value;
    }
  }

  Tail tail(5);
  // Sees standard error alone. The token comes on standard output, so it reaches neither the log
  // nor the tail used in error messages.
  opts.on_stderr_line = [&](std::string_view line) {
    if (log) log->Debug("rclone authorize", {{"msg", line}});
    if (on_url) {
      std::match_results<std::string_view::const_iterator> m;
      // m points into line; str(0) makes the copy that on_url receives.
      if (std::regex_search(line.begin(), line.end(), m, kAuthURLRE)) on_url(m.str(0));
    }
    tail.Add(std::string(line));
  };
  process::Output out;
  Error e = RunRclone(ctx, args, &out, opts);
  if (e) {
    // The order counts. A missing rclone is passed on unwrapped, then comes a failed start, then
    // the context's own error, since a cancelled run also ends up here. Only what is left is
    // reported as rclone's failure, with a line from its tail.
    if (Is(e, ErrNotInstalled)) return e;
    if (out.exit_code == -1 && out.signal == 0) return Errorf("rclone authorize: {}", e);  // did not start
    if (auto ce = ctx.Err()) return ce;
    return Errorf("rclone authorize: {}: {}", e, MeaningfulLine(tail.Joined()));
  }
  auto block = PasteBlock(out.output);
  if (!block) return Error::New("rclone authorize: no token in output");
  auto tok = DecodeAuthorizeOutput(*block);
  if (!tok) return tok.error();
  if (log)
    log->Info("sign-in complete", {{"backend", std::string(backend)}, {"expires", FormatRFC3339(tok->token.expiry)}});
  return tok;
}

}  // namespace velmora::rclone
