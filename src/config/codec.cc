// The settings file's JSON form. Each record's fields are listed once, in the
// file's order; the same table writes and reads them.
#include <span>
#include <variant>

#include "base/json.h"
#include "config/config.h"

namespace velmora::config {

namespace {

// One row of a record's table. The alternative held by `member` picks the JSON type in both
// directions, so adding a setting of either type takes a member in the record and a row here.
template <class T>
struct Field {
  const char* key;
  std::variant<std::string T::*, bool T::*> member;
  bool omit_empty;  // left out of the file when empty or false
};

const Field<Account> kAccountFields[] = {
    {"id", &Account::id, false},         {"name", &Account::name, false},  {"email", &Account::email, true},
    {"remote", &Account::remote, false}, {"kind", &Account::kind, true},   {"detail", &Account::detail, true},
    {"root", &Account::root, true},
};

const Field<Profile> kProfileFields[] = {
    {"label", &Profile::label, false},
    {"backend", &Profile::backend, false},
    {"account", &Profile::account, true},
    {"remote", &Profile::remote, true},
    {"drive_id", &Profile::drive_id, true},
    {"source", &Profile::source, true},
    {"path", &Profile::path, true},
    {"icon", &Profile::icon, false},
    {"colour", &Profile::colour, false},
    {"icon_file", &Profile::icon_file, true},
    {"mount_dir", &Profile::mount_dir, true},
    {"read_only", &Profile::read_only, false},
    {"auto_mount", &Profile::auto_mount, false},
    {"manual_remount", &Profile::manual_remount, true},
};

// The fields of Config after "accounts" and "profiles".
const Field<Config> kConfigFields[] = {
    {"integration", &Config::integration, true},
    {"login_item_app", &Config::login_item_app, true},
    {"hide_finder_icons", &Config::hide_finder_icons, true},
    {"hide_explorer_entries", &Config::hide_explorer_entries, true},
    {"no_auto_update", &Config::no_auto_update, true},
    {"google_client_id", &Config::google_client_id, true},
    {"google_client_secret", &Config::google_client_secret, true},
};

// Adds to the object it is given rather than starting a new one, so Encode can put the lists in
// first and let the switches follow them. Rows not marked omit_empty are written even as "" or
// false.
template <class T>
void EncodeFields(json::Value& out, const T& rec, std::span<const Field<T>> fields) {
  for (const auto& f : fields) {
    if (auto* s = std::get_if<std::string T::*>(&f.member)) {
      if (!f.omit_empty || !(rec.*(*s)).empty()) out[f.key] = rec.*(*s);
    } else {
      bool b = rec.*std::get<bool T::*>(f.member);
      if (!f.omit_empty || b) out[f.key] = b;
    }
  }
}

template <class T>
json::Value EncodeRecord(const T& rec, std::span<const Field<T>> fields) {
  json::Value out = json::Value::object();
  EncodeFields(out, rec, fields);
  return out;
}

// Builds the error for a value of the wrong JSON type: an object under "accounts" gives "json:
// cannot unmarshal object into field accounts of type array".
Error TypeError(const nlohmann::json& v, std::string_view what) {
  return Error::New(fmt::format("json: cannot unmarshal {} into {}", v.type_name(), what));
}

// Stops at the first field that fails and leaves `rec` partly filled; the callers here return the
// error and drop the record.
template <class T>
Error DecodeFields(const nlohmann::json& in, T& rec, std::span<const Field<T>> fields) {
  for (const auto& f : fields) {
    if (auto* s = std::get_if<std::string T::*>(&f.member)) {
      auto v = json::GetString(in, f.key);
      if (!v) return v.error();
      rec.*(*s) = std::move(*v);
    } else {
      auto v = json::GetBool(in, f.key);
      if (!v) return v.error();
      rec.*std::get<bool T::*>(f.member) = *v;
    }
  }
  return {};
}

// A list member: absent or null leaves `out` empty and gives false; an array
// of records (null elements decode as empty records) gives true.
template <class T>
Result<bool> DecodeList(const nlohmann::json& in, const char* key, std::vector<T>& out,
                        std::span<const Field<T>> fields) {
  const nlohmann::json* list = json::Find(in, key);
  if (!list || list->is_null()) return false;
  if (!list->is_array()) return TypeError(*list, fmt::format("field {} of type array", key));
  for (const auto& item : *list) {
    T rec;
    if (!item.is_null()) {
      if (!item.is_object()) return TypeError(item, fmt::format("an element of {} of type object", key));
      if (Error e = DecodeFields(item, rec, fields)) return e;
    }
    // A null element is added too, so the list keeps its length and order.
    out.push_back(std::move(rec));
  }
  // True even for an empty array: this is how Decode tells [] from null.
  return true;
}

}  // namespace

// Accounts are left out when there are none, but the "profiles" key is written in either case, as
// null or as a list.
std::string Encode(const Config& c) {
  json::Value out = json::Value::object();
  if (!c.accounts.empty()) {
    json::Value list = json::Value::array();
    // The record type is spelled out because it cannot be deduced from a plain array passed where
    // a span is expected.
    for (const auto& a : c.accounts) list.push_back(EncodeRecord<Account>(a, kAccountFields));
    out["accounts"] = std::move(list);
  }
  // The flag counts only while the list is empty; with one drive in it the list is written
  // whatever the flag says.
  if (c.profiles.empty() && c.profiles_null) {
    out["profiles"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const auto& p : c.profiles) list.push_back(EncodeRecord<Profile>(p, kProfileFields));
    out["profiles"] = std::move(list);
  }
  EncodeFields<Config>(out, c, kConfigFields);
  return json::Marshal(out, 2);
}

// A document that is just null counts as settings with nothing set. Any other non-object is an
// error, and so is the first member that fails, in which case the half-filled Config is not
// returned.
Result<Config> Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  Config c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return TypeError(*doc, "the settings record of type object");
  if (auto r = DecodeList<Account>(*doc, "accounts", c.accounts, kAccountFields); !r) return r.error();
  auto filled = DecodeList<Profile>(*doc, "profiles", c.profiles, kProfileFields);
  if (!filled) return filled.error();
  // "profiles": [] gives true and clears the flag, so saving writes [] again; a missing key or
  // null sets it, and saving writes null.
  c.profiles_null = !*filled;
  if (Error e = DecodeFields<Config>(*doc, c, kConfigFields)) return e;
  return c;
}

}  // namespace velmora::config
