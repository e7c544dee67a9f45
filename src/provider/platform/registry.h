// The system's File Provider service as far as Velmora uses it: the registry
// of the app's domains (what NSFileProviderManager adds, removes, lists,
// signals and re-imports) and the extension's own enabled state (what
// pluginkit reports and sets).
//
// Linux has no such service, so FileDomainRegistry keeps the registry in one
// JSON file per user; FakeDomainRegistry (testing/fake_registry.h) holds it in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velmora::provider::platform {

// One registered domain.
struct DomainRecord {
  std::string id;            // the domain identifier (a drive's slug)
  std::string display_name;  // the name shown for the Location
  bool enabled = false;      // the user has enabled the Location; new domains start disabled
  int64_t pending_reimports = 0;  // re-import requests not yet taken by the extension
  int64_t pending_signals = 0;    // enumerator signals not yet taken by the extension

  bool operator==(const DomainRecord&) const = default;
};

// A domain identifier must be usable as one file name and as one field of
// the tool's tab-separated listing: not empty, not "." or "..", and without
// "/", NUL, tab or line breaks. Error: invalid domain identifier "X": REASON.
Error CheckDomainID(std::string_view id);

// The name of the folder a Location is shown in: "Velmora-" and the display
// name without blanks (U+0020). Two display names that differ only in blanks
// ("Team Files", "TeamFiles") name one folder.
std::string FolderName(std::string_view display_name);
// The refusal of a Location whose folder is that of an earlier one: "the name
// "NAME" is too close to the Location "OWNER": both would show as the same
// Location". The Location registered first keeps the folder for good.
Error SameFolderError(std::string_view name, std::string_view owner);
// The first domain of `domains` (in the order they were added) shown in the
// folder of `display_name`, other than `id`; nullptr when none is.
const DomainRecord* FolderOwner(const std::vector<DomainRecord>& domains, std::string_view id,
                                std::string_view display_name);

// The registry's content and the rules of each change, shared by the file
// and the fake registry.
struct RegistryState {
  bool extension_enabled = false;
  std::vector<DomainRecord> domains;  // in the order they were added

  DomainRecord* Find(std::string_view id);
  Error Add(const std::string& id, const std::string& display_name);
  Error Remove(const std::string& id);
  bool Signal(const std::string& id);
  bool Reimport(const std::string& id);
  Error SetEnabled(const std::string& id, bool enabled);
  std::optional<DomainRecord> TakePending(const std::string& id);

  // The stored form: indented JSON ending in a newline.
  std::string Encode() const;
  static Result<RegistryState> Decode(std::string_view text);
  bool operator==(const RegistryState&) const = default;
};

class DomainRegistry {
 public:
  virtual ~DomainRegistry() = default;

  // Registers the domain (see CheckDomainID); an existing one keeps its state
  // and takes the new display name. A display name whose folder (FolderName)
  // is another domain's is refused (SameFolderError).
  virtual Error Add(const std::string& id, const std::string& display_name) = 0;
  // Unregisters the domain. Error: no such File Provider domain "X".
  virtual Error Remove(const std::string& id) = 0;
  // Every domain, in the order they were added.
  virtual Result<std::vector<DomainRecord>> List() = 0;
  // Records a re-enumeration request for the domain's working set and root.
  // False (and nothing recorded) when no such domain is registered.
  virtual Result<bool> Signal(const std::string& id) = 0;
  // Records a request to re-import everything below the domain's root.
  // False (and nothing recorded) when no such domain is registered.
  virtual Result<bool> Reimport(const std::string& id) = 0;
  // The user's choice to show (or hide) the Location. Error as for Remove.
  virtual Error SetEnabled(const std::string& id, bool enabled) = 0;
  // Hands the domain's pending requests to the extension: the record as it
  // was, with the counters reset in the registry. Nullopt for an unknown domain.
  virtual Result<std::optional<DomainRecord>> TakePending(const std::string& id) = 0;

  // Whether the user allows the File Provider extension to run.
  virtual Result<bool> ExtensionEnabled() = 0;
  virtual Error SetExtensionEnabled(bool enabled) = 0;
};

// The registry file of the signed-in user: $XDG_STATE_HOME (default
// ~/.local/state) + "/velmora/file-provider.json", folder mode 0700, file
// mode 0600. Every call runs under an exclusive lock on the ".lock" file
// beside it, and a change replaces the file whole through a unique temporary
// file, so concurrent tools never lose a change and readers never see half a
// file. A missing file is an empty registry; a file that does not decode is
// an error and is never overwritten.
class FileDomainRegistry : public DomainRegistry {
 public:
  // The registry at `path`; empty: DefaultPath(), looked up at every call.
  explicit FileDomainRegistry(std::string path = {});
  static Result<std::string> DefaultPath();

  Error Add(const std::string& id, const std::string& display_name) override;
  Error Remove(const std::string& id) override;
  Result<std::vector<DomainRecord>> List() override;
  Result<bool> Signal(const std::string& id) override;
  Result<bool> Reimport(const std::string& id) override;
  Error SetEnabled(const std::string& id, bool enabled) override;
  Result<std::optional<DomainRecord>> TakePending(const std::string& id) override;
  Result<bool> ExtensionEnabled() override;
  Error SetExtensionEnabled(bool enabled) override;

 private:
  // Runs `op` on the stored state under the lock; writes the state back when
  // `op` reports a change.
  Error Locked(const std::function<Error(RegistryState&, bool* changed)>& op);
  // Records a request on a registered domain; false when there is none.
  Result<bool> Mark(const std::string& id, bool (RegistryState::*mark)(const std::string&));

  std::string path_;
};

}  // namespace velmora::provider::platform
