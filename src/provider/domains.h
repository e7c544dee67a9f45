// File Provider domains and the login item, through the domain helper tool
// `tsy-domains` that lies beside the main executable (cmd/tsy-domains owns its
// command line). One run of the tool per call; the caller's context kills it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace velmora::provider {

// One domain as the tool lists it.
struct Domain {
  std::string id;    // the domain identifier: the drive's slug
  std::string name;  // the display name: the drive's label
  bool enabled = false;  // the user has enabled the Location

  bool operator==(const Domain&) const = default;
};

// The tool's path: the folder of the running main executable + "tsy-domains";
// empty when the executable's path is unknown.
std::string ToolPath();
// Whether the tool is present (exists and is not a folder).
bool Available();

// Adds the domain of the label: `add SLUG LABEL`.
Error Add(const Context& ctx, std::string_view label);
// `remove SLUG`.
Error Remove(const Context& ctx, std::string_view label);
// `reimport SLUG`.
Error Reimport(const Context& ctx, std::string_view label);
// `list`, parsed by ParseDomains.
Result<std::vector<Domain>> List(const Context& ctx);
// The first listed domain whose ID is the label's slug; a failing List reads
// as not found.
std::optional<Domain> Find(const Context& ctx, std::string_view label);
// `login enable` or `login disable`.
Error SetLoginItem(const Context& ctx, bool on);
// The output of `login status` ("enabled", "disabled", "requiresApproval",
// "notFound", "unknown"), or "" when the tool fails.
std::string LoginItem(const Context& ctx);
// Removes every listed domain (by the slug of its name, else by its ID) and
// deletes the whole shared folder; a failing List skips to the deletion.
Error RemoveAll(const Context& ctx);

// The tool's `list` output: one domain a line, fields split at tabs; a line
// with fewer than two fields or an empty first field is skipped; Enabled only
// for a third field of exactly "enabled".
std::vector<Domain> ParseDomains(std::string_view output);

}  // namespace velmora::provider
