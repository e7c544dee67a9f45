// The host program's commands (VelmoraProvider):
//
//   domains                                   the registered domains
//   enable DOMAIN | disable DOMAIN            the user's "Enable" of a Location
//   enable-extension | disable-extension      whether the extension may run at all
//   list [-all] [-page CURSOR] DOMAIN [CONTAINER]
//   item DOMAIN ITEM
//   fetch [-o FILE] DOMAIN ITEM               contents to FILE, or standard output
//   changes DOMAIN [CONTAINER]                changes since the stored anchor, pending requests
//   anchor DOMAIN                             the drive's current sync anchor
//   import [-may-exist] [-folder] DOMAIN PARENT NAME
//   modify [-may-exist] DOMAIN ITEM
//   delete DOMAIN ITEM
//   action DOMAIN ACTION ITEM...
//   present                                   every enabled Location as a folder (providerhost/present.h)
//
// CONTAINER, PARENT and ITEM are item identifiers; "root", "trash" and
// "working-set" name the three containers. Output: one JSON record a line on
// standard output. A failure prints "error: " with the error's domain, code
// and text on standard error and gives exit status 1; a wrong command line
// gives 2.
#pragma once

#include <string>
#include <vector>

#include "providerhost/host.h"

namespace velmora::providerhost {

inline constexpr char kUsage[] =
    "usage: VelmoraProvider domains|enable|disable|enable-extension|disable-extension|list|item|fetch|changes|"
    "anchor|import|modify|delete|action|present ...";

// Runs args[1..] against the host; records go to `out_fd`, failures to `err_fd`.
int RunCommand(const std::vector<std::string>& args, Host& host, int out_fd, int err_fd);

// The identifier a command-line word names ("root", "trash", "working-set" or itself).
std::string ContainerID(const std::string& word);

}  // namespace velmora::providerhost
