// The host program's commands (VelmoraProvider), one table in cli.cc that
// also gives the help text (`VelmoraProvider -h`):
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
// "working-set" name the three containers; a domain identifier never begins
// with "-". Output: one JSON record a line on standard output. A failure
// prints "error: " with the error's domain, code and text on standard error
// and gives exit status 1; a wrong command line gives 2.
//
// `fetch` leaves nothing behind when it fails: FILE is opened before the
// download (a file it cannot write costs no download, a file it created is
// removed again), and the downloaded file is removed once delivered or when
// delivery fails (a closed pipe on standard output included).
#pragma once

#include <string>
#include <vector>

#include "providerhost/host.h"

namespace velmora::providerhost {

// The usage line and the command list, one command a line.
std::string UsageText();

// Runs args[1..] against the host; records go to `out_fd`, failures to `err_fd`.
int RunCommand(const std::vector<std::string>& args, Host& host, int out_fd, int err_fd);

// The identifier a command-line word names ("root", "trash", "working-set" or itself).
std::string ContainerID(const std::string& word);

}  // namespace velmora::providerhost
