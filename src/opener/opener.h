// Opening a document that lies on a Microsoft drive live in Office: the local
// file's place under a drive's mount folder or Location folder names an item
// of the Graph drive; the drive's web address plus that item's path is the
// document's web address, which Word, Excel or PowerPoint edit in the cloud.
// A file on no Microsoft drive, or one the server does not know, is opened
// from the local copy instead.
//
// Nothing here keeps state, retries or logs; every function runs in the
// caller's task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "base/desktop.h"

namespace velmora::opener {

// What to launch: the document's web address and the display name of its
// Office application ("" when the file type has none).
struct Target {
  std::string url;
  std::string app;
};

// An access token for the Microsoft sign-in held by an rclone remote.
using TokenFunc = std::function<Result<std::string>(const Context& ctx, const std::string& remote)>;

extern const Error ErrSignedOut;   // "the drive's Microsoft account is signed out"
extern const Error ErrNotOnDrive;  // "not on a Velmora drive"

// Where the drives of the settings show up on this computer, and where Graph
// is. The caller supplies the folders (the drive paths and the Location
// folders belong to their own packages).
struct Places {
  // The folder a drive is mounted on (its mount folder setting, or
  // ~/Mounts/<label>); a drive letter such as "X:" holds no local file here.
  // An ErrInvalid failure (a label that is no folder name) makes the profile
  // "not this drive"; any other failure ends the look-up.
  std::function<Result<std::string>(const config::Profile&)> mount_point;
  // The folder in which the drive shows as a Location; unset: none.
  std::function<std::string(const std::string& label)> location_dir;
  // Graph's base address; empty: the default (VELMORA_GRAPH_URL or Graph v1.0).
  std::string graph_base;
};

// The web address and application of a local file on a Microsoft drive
// (backend "graph" with a drive id): the first profile, in the settings'
// order, whose mount folder or Location folder holds the file. Errors:
// ErrNotOnDrive; ErrSignedOut when the drive's account has no remote; the
// token function's, the drive look-up's and "REL: <graph error>" for the
// item look-up as they come (a missing item answers NotFound); a drive whose
// web address is not https (see CheckWebAddress).
Result<Target> Resolve(const Context& ctx, const config::Config& settings, const TokenFunc& token,
                       const std::string& path, const Places& places);

// The Office application of a file name or path, by its extension (from the
// last dot of the last element, compared without regard to case), or "".
std::string AppFor(std::string_view name);

// Only https addresses go to an application; plain http only to this
// computer (127.0.0.1, ::1, localhost). Error: "refusing to open %q: not an https address".
Error CheckWebAddress(std::string_view url);

using desktop::Launcher;

// Opens the target's web address in its application (the default handler
// when it has none). An address that CheckWebAddress refuses is not opened.
// Without an opener: "no program to open files and addresses with: %w".
Error Launch(Launcher& launcher, const Target& target);
// Opens a local file in its Office application, made absolute first so that
// a name starting with "-" never reads as an option. Error: "no Office app
// for %s" with the file's base name; without an opener as Launch.
Error LaunchLocal(Launcher& launcher, const std::string& path);

// The error is, or wraps, a Graph refusal with status 404.
bool NotFound(const Error& err);
// A short text for a user who did not start the command from a terminal.
std::string Explain(const Error& err);

// The path made absolute against the working folder and cleaned lexically
// ("." and ".." elements resolved, repeated and trailing "/" dropped).
Result<std::string> AbsPath(std::string_view path);
// The path of `path` below the folder `dir` (both absolute and clean): "."
// for the folder itself, nothing when `path` lies outside it. Only an
// element ".." leaves a folder: "..notes.docx" is a name like any other.
std::optional<std::string> Below(std::string_view dir, std::string_view path);

}  // namespace velmora::opener
