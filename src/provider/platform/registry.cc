/*
 * Holds the rules for changing the list of domains and the JSON form it is stored in, with no
 * locking or file access of its own. A change looks up the record by its identifier and edits it
 * in place; adding a domain first checks the identifier and then that no other domain would be
 * shown in the same folder. Encode and Decode turn the whole state into text and back, so a caller
 * that stores it decodes, changes and encodes as one step under its own lock.
 */
#include "provider/platform/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace velmora::provider::platform {

Error CheckDomainID(std::string_view id) {
  Error why = files::CheckName(id);
  // Runs only when the file name check passed, so the message gives the first reason found.
  if (!why && id.find_first_of("\t\n\r") != std::string_view::npos)
    why = Error::FromErrno(EINVAL, "contains a tab or line break");
  if (!why) return {};
  return Errorf("invalid domain identifier {}: {}", Quote(id), why);
}

namespace {
Error NoSuchDomain(std::string_view id) {
  return Error::FromErrno(ENOENT, fmt::format("no such File Provider domain {}", Quote(id)));
}
}  // namespace

std::string FolderName(std::string_view display_name) {
  std::string name = "Velmora-";
  for (char c : display_name)
    if (c != ' ') name += c;
  return name;
}

Error SameFolderError(std::string_view name, std::string_view owner) {
  return Errorf("the name {} is too close to the Location {}: both would show as the same Location", Quote(name),
                Quote(owner));
}

const DomainRecord* FolderOwner(const std::vector<DomainRecord>& domains, std::string_view id,
                                std::string_view display_name) {
  // Folders are compared, not display names, so "Team Files" clashes with "TeamFiles". Skipping
  // `id` itself lets a domain be renamed from one of these to the other.
  const std::string folder = FolderName(display_name);
  for (const DomainRecord& d : domains)
    if (d.id != id && FolderName(d.display_name) == folder) return &d;
  return nullptr;
}

// The pointer leads into `domains`, so it must not be used after a later Add or Remove, which can
// move the records.
DomainRecord* RegistryState::Find(std::string_view id) {
  auto it = std::find_if(domains.begin(), domains.end(), [&](const DomainRecord& d) { return d.id == id; });
  return it == domains.end() ? nullptr : &*it;
}

Error RegistryState::Add(const std::string& id, const std::string& display_name) {
  if (auto e = CheckDomainID(id)) return e;
  // Checked before the lookup, so a rename into another domain's folder is refused just like a new
  // domain, and the old name stays.
  if (const DomainRecord* owner = FolderOwner(domains, id, display_name))
    return SameFolderError(display_name, owner->display_name);
  if (DomainRecord* d = Find(id)) {
    d->display_name = display_name;
    return {};
  }
  // The fields not given take their defaults: disabled, with both counters at 0.
  domains.push_back(DomainRecord{id, display_name});
  return {};
}

Error RegistryState::Remove(const std::string& id) {
  auto it = std::find_if(domains.begin(), domains.end(), [&](const DomainRecord& d) { return d.id == id; });
  if (it == domains.end()) return NoSuchDomain(id);
  domains.erase(it);
  return {};
}

bool RegistryState::Signal(const std::string& id) {
  DomainRecord* d = Find(id);
  if (d) d->pending_signals++;
  return d != nullptr;
}

bool RegistryState::Reimport(const std::string& id) {
  DomainRecord* d = Find(id);
  if (d) d->pending_reimports++;
  return d != nullptr;
}

Error RegistryState::SetEnabled(const std::string& id, bool enabled) {
  DomainRecord* d = Find(id);
  if (!d) return NoSuchDomain(id);
  d->enabled = enabled;
  return {};
}

std::optional<DomainRecord> RegistryState::TakePending(const std::string& id) {
  DomainRecord* d = Find(id);
  if (!d) return std::nullopt;
  // Copied before the reset: after two signals the caller gets pending_signals 2 while the
  // registry is back at 0.
  DomainRecord was = *d;
  d->pending_reimports = 0;
  d->pending_signals = 0;
  return was;
}

std::string RegistryState::Encode() const {
  json::Value list = json::Value::array();
  for (const DomainRecord& d : domains) {
    json::Value v = json::Value::object();
    v["id"] = d.id;
    v["display_name"] = d.display_name;
    v["enabled"] = d.enabled;
    v["pending_reimports"] = d.pending_reimports;
    v["pending_signals"] = d.pending_signals;
    list.push_back(std::move(v));
  }
  json::Value root = json::Value::object();
  root["extension_enabled"] = extension_enabled;
  root["domains"] = std::move(list);
  return json::Marshal(root, 2) + "\n";
}

Result<RegistryState> RegistryState::Decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::New("not a JSON object");
  RegistryState s;
  auto ext = json::GetBool(*doc, "extension_enabled");
  if (!ext) return ext.error();
  s.extension_enabled = *ext;
  const auto* list = json::Find(*doc, "domains");
  // A missing or null list leaves the registry without domains; a value of another kind is an
  // error.
  if (list && !list->is_null()) {
    if (!list->is_array()) return Error::New("domains: not a JSON array");
    for (const auto& v : *list) {
      if (!v.is_object()) return Error::New("domains: an entry is not a JSON object");
      auto id = json::GetString(v, "id");
      auto name = json::GetString(v, "display_name");
      auto enabled = json::GetBool(v, "enabled");
      auto reimports = json::GetInt(v, "pending_reimports");
      auto signals = json::GetInt(v, "pending_signals");
      // All five fields are read before this check, and the first error in this order is returned.
      // Only after it may the values be dereferenced.
      for (const Error* e : {&id.error(), &name.error(), &enabled.error(), &reimports.error(), &signals.error()})
        if (*e) return *e;
      s.domains.push_back(DomainRecord{*id, *name, *enabled, *reimports, *signals});
    }
  }
  return s;
}

}  // namespace velmora::provider::platform
