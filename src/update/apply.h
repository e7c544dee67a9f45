// Installing a downloaded release: its archive is unpacked into a staging
// folder, the one app in it copied beside the installed bundle as
// <bundle>.update, and the swap handed to a shell script (update.sh) that
// runs after the app has quit and starts the new version.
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
  HandOverTiming timing;
};

// The text of update.sh. Every filled-in value is quoted for the shell, so
// no path or version text can change what the script runs.
std::string HandOverScript(const HandOver& h);

// Quotes `s` as one word for /bin/sh: single quotes, with ' written '\''.
std::string ShellQuote(std::string_view s);

struct ApplyOptions {
  std::string bundle;     // the installed bundle; empty: BundlePath()
  std::string log;        // the script's log; empty: LogPath()
  pid_t pid = 0;          // the process the script waits for; 0: this one
  std::string temp_root;  // where velmora-update-… is made; empty: $TMPDIR, else /tmp
  HandOverTiming timing;
};

// Installs the verified archive of `release`:
//  1. "updates apply to the installed app; this is a bare binary" without a bundle;
//  2. a new folder velmora-update-… with mnt (0755) in it;
//  3. the archive unpacked into mnt: "open the disk image: CAUSE" (also for an unsafe entry);
//  4. exactly one *.app folder in mnt, else "the disk image does not contain one app";
//  5. it is copied to <bundle>.update (what was there is removed first), modes
//     and links kept: "copy the new version: CAUSE";
//  6. the marker (from the bundle's version to the release's); a failure is only logged;
//  7. update.sh (0755) written into the folder and run by /bin/sh, detached:
//     "start the update helper: CAUSE".
// On success the caller quits soon after; the folder stays.
Error Apply(const std::string& archive, const Release& release, const log::Logger& logger,
            const ApplyOptions& opts = {});

}  // namespace velmora::update
