// Handing a file or address to the desktop's default handler (xdg-open).
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::desktop {

// Carries ENOENT, so it also answers Is(err, ErrNotExist).
inline const Error ErrNoOpener = Error::FromErrno(ENOENT, "xdg-open is not installed (Debian package xdg-utils)");

// Starts `program` (empty: "xdg-open" on PATH) with the target as its one
// argument: no shell, its own session, output discarded. Waits up to `wait`
// for its verdict: a failure reads "xdg-open: exit status N (its meaning)";
// an opener still running then (an application that stays in the foreground)
// is left to finish and reaped when it ends. ErrNoOpener when it is missing.
Error Open(const std::string& target, const std::string& program = {},
           Duration wait = std::chrono::seconds(10));

}  // namespace velmora::desktop
