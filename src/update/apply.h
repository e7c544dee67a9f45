// Installing a downloaded release: its archive is unpacked into a private
// work folder, the one app in it copied beside the installed bundle as
// <bundle>.update, and the swap handed to a shell script (update.sh) that
// runs after the app has quit, starts the new version and puts the old one
// back when the new one does not keep running.
//
// There is no code signature to verify here: the checksum that the feed
// publishes, checked by Download, is what vouches for the archive.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "update/feed.h"

namespace velmora::update {

// The hand-over script's waits, in seconds.
struct HandOverTiming {
  double poll = 0.5;   // between tests whether the old app has gone
  int polls = 120;     // tests before the swap goes ahead anyway
  double start_wait = 6;  // after each start, before looking for the new process
  int starts = 5;      // start attempts
};

// What the script is filled in with.
struct HandOver {
  std::string app;      // the installed bundle
  std::string new_app;  // <bundle>.update
  std::string log;      // update.log; empty: /dev/null
  pid_t pid = 0;        // the old app
  std::string version;  // the release being installed
  std::string from;     // the installed version, named when it is put back
  std::string work;     // the work folder, removed when the script ends; empty: none
  std::string marker;   // update.json; empty: none
  std::string not_swapped;  // what update.json becomes when the swap fails
  std::string not_started;  // ... and when the new version does not start
  HandOverTiming timing;
};

// The text of update.sh. Every filled-in value is quoted for the shell, so
// no path or version text can change what the script runs. The script:
//  - waits (at most polls × poll) for the old app to end;
//  - renames the old bundle to <bundle>.old and the new one into place
//    ("swapped bundles"); when that fails, puts the old one back ("swap
//    failed; restoring") and records the failure in the marker;
//  - starts the new main program in a session of its own, up to `starts`
//    times, and counts a start only when that very process is still running
//    start_wait seconds later ("started VERSION");
//  - after the last failed start ("could not start the new version") puts the
//    old bundle back, records the failure in the marker and starts the old
//    version again ("put back FROM");
//  - keeps <bundle>.old until one of the two runs, and removes the work folder.
// Everything it prints goes to the log (mode 0600).
std::string HandOverScript(const HandOver& h);

// Quotes `s` as one word for /bin/sh: single quotes, with ' written '\''.
std::string ShellQuote(std::string_view s);

struct ApplyOptions {
  std::string bundle;   // the installed bundle; empty: BundlePath()
  std::string log;      // the script's log; empty: LogPath()
  pid_t pid = 0;        // the process the script waits for; 0: this one
  std::string current;  // the running version; empty: the bundle's
  // A new, empty private folder of the caller's for the unpacked archive and
  // the script, which removes it when it ends. Empty: a velmora-update-…
  // folder made in DownloadRoot().
  std::string work;
  HandOverTiming timing;
};

// Installs the verified archive of `release`, which lies in a private folder
// (PrivateFolder) and is read from one descriptor:
//  1. "updates apply to the installed app; this is a bare binary" without a bundle;
//  2. "VERSION is not newer than the installed CURRENT; not installing it";
//  3. the archive unpacked into WORK/mnt: "open the archive: CAUSE" (also for an unsafe entry);
//  4. exactly one *.app folder in mnt, else "the archive does not contain one app";
//  5. its Info.plist must name the release's version: "the new app is version
//     X, not VERSION as latest.json says; not installing it";
//  6. it is copied to <bundle>.update (what was there is removed first), modes
//     and links kept: "copy the new version: CAUSE";
//  7. the marker (from the bundle's version to the release's); a failure is only logged;
//  8. update.sh (0700) written into the work folder and run by /bin/sh,
//     detached: "start the update helper: CAUSE".
// update.log is made (mode 0600) before the script runs. On failure nothing
// Apply made is left (the work folder is the caller's to remove); on success
// the caller quits soon after and the script removes the work folder.
Error Apply(const std::string& archive, const Release& release, const log::Logger& logger,
            const ApplyOptions& opts = {});

}  // namespace velmora::update
