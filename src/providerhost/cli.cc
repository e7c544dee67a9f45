/*
 * Turns one command line of the host program into a call on Host and prints the answer as JSON
 * records. RunCommand looks the command word up in the kCommands table, Parse checks flags and
 * operands against that row and fills a Call, and the row's function runs with it. Those functions
 * map identifiers through ContainerID, call the host, and return 0 after printing or whatever
 * Io::Fail returns. The same table feeds the help text and the flag checks, so a command's row is
 * the one place that fixes its flags and its operand count.
 */
#include "providerhost/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/text.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"
#include "providerhost/output.h"

namespace velmora::providerhost {

namespace {

// The two output descriptors of a run, borrowed and not closed here. Fail and Usage return the
// exit status as well as printing, so a command can end with "return c.io.Fail(e)".
struct Io {
  int out, err;
  void Record(const json::Value& v) const { (void)files::WriteAll(out, Line(v), "standard output"); }
  int Fail(const Error& e) const {
    // The domain and code printed are read back from the JSON form of the error, so this text and
    // ErrorRecord cannot disagree about them.
    json::Value r = ErrorRecord(e);
    (void)files::WriteAll(err,
                          fmt::format("error: {} {}: {}\n", r["domain"].get<std::string>(), r["code"].get<int64_t>(),
                                      e.message()),
                          "standard error");
    return 1;
  }
  int Usage(std::string_view why) const {
    (void)files::WriteAll(err, fmt::format("error: {}\n{}", why, UsageText()), "standard error");
    return 2;
  }
};

// The flags a command takes.
enum FlagBit : unsigned { kAllFlag = 1, kPageFlag = 2, kOutFlag = 4, kMayExistFlag = 8, kFolderFlag = 16 };

// One command line, parsed.
struct Call {
  // Both references point at objects owned by the caller of RunCommand or by RunCommand itself, so
  // a Call must not outlive that function.
  Host& host;
  const Io& io;
  std::string cmd;
  std::vector<std::string> args;  // the operands
  bool all = false;
  // Unset and empty differ: without -page the listing starts at the first page, while a given
  // value goes to the host as it stands, even when it is empty.
  std::optional<std::string> page;
  std::string dest;
  bool may_exist = false;
  bool folder = false;

  uint32_t Options() const { return may_exist ? uint32_t{fileprovider::kMayAlreadyExist} : 0; }
};

// One row of the command table. `flags` is a sum of FlagBit values, for example 1 + 2 = 3 for
// list, and the operand count must lie between min_args and max_args, both included.
struct Command {
  std::string_view name;
  std::string_view operands;  // as the usage shows them
  std::string_view about;
  unsigned flags;
  size_t min_args, max_args;
  int (*run)(Call&);  // none: run by the program itself (present)
};

// A request that gave no progress object is reported as 0 of 0, so the record has the same members
// either way.
json::Value ProgressRecord(const fileprovider::ProgressPtr& p) {
  json::Value v = json::Value::object();
  v["total"] = p ? p->Total() : 0;
  v["completed"] = p ? p->Completed() : 0;
  return v;
}

// Builds the part that the records of all single-answer requests share. The caller adds its own
// members afterwards, and must have handled the error cases first, since no error is put in here.
template <class Answer>
json::Value AnswerRecord(const char* type, const Outcome<Answer>& o) {
  json::Value v = json::Value::object();
  v["type"] = type;
  v["progress"] = ProgressRecord(o.progress);
  v["completions"] = o.completions;
  return v;
}

// Puts a type in front of a finished record. The members of `v` are copied after it, so a member
// of `v` that is itself called "type" would replace the one given here.
json::Value Typed(const char* type, json::Value v) {
  json::Value out = json::Value::object();
  out["type"] = type;
  for (auto& [k, val] : v.items()) out[k] = val;
  return out;
}

// Copies the file at `path` to the open descriptor `out` (`name` in errors).
Error CopyTo(const std::string& path, int out, const std::string& name) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return files::PathError("open", path, errno);
  Error err;
  std::string buf(1 << 20, '\0');
  while (!err) {
    // A read may return fewer bytes than the buffer holds, so only the first n are written. An
    // interrupted read is tried again, 0 means the end of the file, and a failed write ends the
    // loop through `err`.
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = files::PathError("read", path, errno);
    if (n <= 0) break;
    err = files::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), name);
  }
  return err;
}

// Where fetched contents go: standard output, or the -o file, opened before
// anything is downloaded so that a file that cannot be written costs no
// download. A file this run created is removed again when the fetch fails.
class Destination {
 public:
  // The object owns a descriptor and the duty to remove a file, so a copy would close or remove
  // twice. It is handed about by unique_ptr instead.
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination() {
    // Standard output belongs to the caller and stays open. The file is removed only if this run
    // created it and Take did not succeed, so a file that was there before is never unlinked here.
    if (fd_ >= 0 && fd_ != out_fd_) ::close(fd_);
    if (created_ && !kept_) ::unlink(path_.c_str());
  }

  static Result<std::unique_ptr<Destination>> Open(const std::string& path, int out_fd) {
    auto d = std::unique_ptr<Destination>(new Destination(path, out_fd));
    // For standard output `regular_` stays false even when it is redirected to a file. Take
    // therefore neither renames onto the empty path nor truncates what the caller has already
    // written there.
    if (path.empty()) {
      d->fd_ = out_fd;
      return d;
    }
    // O_EXCL makes the first open succeed only when the file is new, which is how `created_` is
    // known. If it exists, the second open takes it without O_TRUNC, so its old contents survive
    // until the download has succeeded.
    d->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    d->created_ = d->fd_ >= 0;
    if (d->fd_ < 0 && errno == EEXIST) d->fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (d->fd_ < 0) return files::PathError("open", path, errno);
    struct stat st{};
    // Only a regular file may be replaced by rename. For a device or a named pipe, such as
    // /dev/null, a rename would put a plain file in its place, so those get the bytes copied into
    // them.
    d->regular_ = ::fstat(d->fd_, &st) == 0 && S_ISREG(st.st_mode);
    return d;
  }

  // Hands the fetched file over: renamed onto a regular file, else copied;
  // the fetched file is gone afterwards either way.
  Error Take(const std::string& fetched) {
    Error err;
    // The quick way moves the fetched file without copying. It fails when the two paths lie on
    // different file systems, and the code below then copies through the descriptor that is
    // already open.
    if (regular_ && ::rename(fetched.c_str(), path_.c_str()) == 0) {
      kept_ = true;
      return {};
    }
    // The file was opened with its old contents in place. Without this, 10 new bytes written over
    // a file of 100 would leave 90 old ones behind them.
    if (regular_ && ::ftruncate(fd_, 0) != 0) err = files::PathError("truncate", path_, errno);
    if (!err) err = CopyTo(fetched, fd_, path_.empty() ? "standard output" : path_);
    ::unlink(fetched.c_str());
    // Some file systems report a failed write only on close, so the result counts here. `fd_` is
    // cleared first so that the destructor does not close the same number again.
    if (!err && fd_ != out_fd_) {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) err = files::PathError("close", path_, errno);
    }
    // After a failure this stays false, and the destructor then removes a half-written file if
    // this run had created it.
    kept_ = !err;
    return err;
  }

 private:
  Destination(std::string path, int out_fd) : path_(std::move(path)), out_fd_(out_fd) {}
  std::string path_;  // empty: standard output
  int out_fd_;
  int fd_ = -1;
  bool created_ = false;
  bool regular_ = false;
  bool kept_ = false;
};

int Domains(Call& c) {
  auto list = c.host.Domains();
  if (!list) return c.io.Fail(list.error());
  for (const auto& d : *list) c.io.Record(Typed("domain", DomainRecordJSON(d)));
  return 0;
}

int SetEnabled(Call& c) {
  // One function serves both table rows, and the command word decides the direction. Any word but
  // "enable" means off, which matters if another row is ever pointed here. The record repeats what
  // was asked for once the registry has accepted it; it is not read back.
  bool on = c.cmd == "enable";
  if (auto e = c.host.SetEnabled(c.args[0], on)) return c.io.Fail(e);
  json::Value v = json::Value::object();
  v["id"] = c.args[0];
  v["enabled"] = on;
  c.io.Record(Typed("domain", v));
  return 0;
}

int SetExtensionEnabled(Call& c) {
  // Works like SetEnabled, but for the extension as a whole, so the record carries no domain
  // identifier.
  bool on = c.cmd == "enable-extension";
  if (auto e = c.host.SetExtensionEnabled(on)) return c.io.Fail(e);
  json::Value v = json::Value::object();
  v["enabled"] = on;
  c.io.Record(Typed("extension", v));
  return 0;
}

int List(Call& c) {
  std::string container = ContainerID(c.args.size() > 1 ? c.args[1] : "root");
  // Each page is printed as it arrives; the first error ends the command.
  Error failed;
  // Items that came with a failing page are still printed, then the error is kept for the end. The
  // "page" record appears only after a page without error, so a reader can take it as the sign
  // that the page is complete.
  auto print = [&](PageOutcome& p) {
    for (const auto& item : p.items) c.io.Record(Typed("item", ItemRecord(*item)));
    if (p.error) {
      failed = p.error;
      return;
    }
    json::Value v = json::Value::object();
    v["type"] = "page";
    v["items"] = p.items.size();
    if (p.next) v["next"] = *p.next;
    else v["next"] = nullptr;
    c.io.Record(v);
  };
  // With -all the listing starts at the first page and a -page value is not used. ListEach itself
  // returns only errors from before the paging or outside a page; an error within a page reaches
  // `failed` through print, hence the second check below.
  if (c.all) {
    if (auto e = c.host.ListEach(c.args[0], container, print)) return c.io.Fail(e);
  } else {
    auto got = c.host.ListPage(c.args[0], container, c.page.value_or(fileprovider::kInitialPageSortedByName));
    if (!got) return c.io.Fail(got.error());
    print(*got);
  }
  if (failed) return c.io.Fail(failed);
  return 0;
}

int Item(Call& c) {
  auto o = c.host.Item(c.args[0], ContainerID(c.args[1]));
  // Two levels can fail. An error in `o` means the request was never made, for instance because
  // the domain is disabled; an error in the answer is the extension's own or the time limit. The
  // item may be read only after both checks.
  if (!o) return c.io.Fail(o.error());
  if (o->answer.error) return c.io.Fail(o->answer.error);
  json::Value v = AnswerRecord("item", *o);
  v["item"] = ItemRecord(*o->answer.item);
  c.io.Record(v);
  return 0;
}

int Fetch(Call& c) {
  // An absent -o and "-" mean the same. Everything below tests `to_stdout` and not the word, so no
  // file named "-" is made.
  bool to_stdout = c.dest.empty() || c.dest == "-";
  auto dest = Destination::Open(to_stdout ? "" : c.dest, c.io.out);
  if (!dest) return c.io.Fail(dest.error());
  auto o = c.host.Fetch(c.args[0], ContainerID(c.args[1]));
  if (!o) return c.io.Fail(o.error());
  if (o->answer.error) return c.io.Fail(o->answer.error);
  if (auto e = (*dest)->Take(o->answer.path)) return c.io.Fail(e);
  // On standard output the contents are the whole output. A JSON record after them would become
  // part of the data, so it is printed only when a file was written.
  if (!to_stdout) {
    json::Value v = AnswerRecord("fetched", *o);
    v["path"] = c.dest;
    v["item"] = ItemRecord(*o->answer.item);
    c.io.Record(v);
  }
  return 0;
}

int Changes(Call& c) {
  auto o = c.host.Changes(c.args[0], ContainerID(c.args.size() > 1 ? c.args[1] : "root"));
  if (!o) return c.io.Fail(o.error());
  // Items come before the error check, so those gathered before a listing failed are still shown.
  // The closing "changes" record is then left out and the exit status is 1.
  for (const auto& item : o->items) c.io.Record(Typed("item", ItemRecord(*item)));
  if (o->error) return c.io.Fail(o->error);
  json::Value v = json::Value::object();
  v["type"] = "changes";
  v["signals"] = o->signals;
  v["reimports"] = o->reimports;
  if (o->stored) v["stored"] = *o->stored;
  else v["stored"] = nullptr;
  v["expired"] = o->expired;
  v["relisted"] = o->relisted;
  v["anchor"] = o->anchor;
  c.io.Record(v);
  return 0;
}

int Anchor(Call& c) {
  // Opening the domain first applies the same checks as a request does, so a disabled Location
  // gives an error here. Nothing is stored: "stored" shows what an earlier `changes` left behind,
  // or null.
  auto ext = c.host.Open(c.args[0]);
  if (!ext) return c.io.Fail(ext.error());
  json::Value v = json::Value::object();
  v["type"] = "anchor";
  v["anchor"] = (*ext)->SyncAnchor();
  if (auto s = c.host.StoredAnchor(c.args[0])) v["stored"] = *s;
  else v["stored"] = nullptr;
  c.io.Record(v);
  return 0;
}

// Shared end of import and modify. A successful answer may carry no item, and that is printed as
// null instead of being dereferenced.
int Written(Call& c, const char* type, const Result<Outcome<fileprovider::WriteAnswer>>& o) {
  if (!o) return c.io.Fail(o.error());
  if (o->answer.error) return c.io.Fail(o->answer.error);
  json::Value v = AnswerRecord(type, *o);
  v["item"] = o->answer.item ? ItemRecord(*o->answer.item) : json::Value();
  v["pending_fields"] = o->answer.pending_fields;
  v["fetch_contents"] = o->answer.fetch_contents;
  c.io.Record(v);
  return 0;
}

int Import(Call& c) {
  return Written(c, "imported",
                 c.host.Import(c.args[0], ContainerID(c.args[1]), c.args[2], c.folder, c.Options()));
}

int Modify(Call& c) { return Written(c, "modified", c.host.Modify(c.args[0], ContainerID(c.args[1]), c.Options())); }

// Shared end of requests whose answer is nothing but an Error. Here the answer itself is the
// error, and it tests true when the request failed.
int Done(Call& c, const char* type, const Result<Outcome<Error>>& o) {
  if (!o) return c.io.Fail(o.error());
  if (o->answer) return c.io.Fail(o->answer);
  c.io.Record(AnswerRecord(type, *o));
  return 0;
}

int Delete(Call& c) { return Done(c, "deleted", c.host.Delete(c.args[0], ContainerID(c.args[1]))); }

int Action(Call& c) {
  std::vector<std::string> items;
  // Operands 0 and 1 are the domain and the action, so items start at 2. "action D A root x" gives
  // the root container's identifier and "x"; with two operands the list is empty.
  for (size_t i = 2; i < c.args.size(); i++) items.push_back(ContainerID(c.args[i]));
  return Done(c, "performed", c.host.Action(c.args[0], c.args[1], items));
}

// As an upper limit this switches the check off, because no operand count can exceed it.
constexpr size_t kAny = std::numeric_limits<size_t>::max();

// The host's commands, in the order the help lists them.
const Command kCommands[] = {
    {"domains", "", "the registered domains", 0, 0, 0, Domains},
    {"enable", "DOMAIN", "the user's \"Enable\" of a Location", 0, 1, 1, SetEnabled},
    {"disable", "DOMAIN", "the user's \"Disable\" of a Location", 0, 1, 1, SetEnabled},
    {"enable-extension", "", "lets the extension run", 0, 0, 0, SetExtensionEnabled},
    {"disable-extension", "", "stops the extension from running", 0, 0, 0, SetExtensionEnabled},
    {"list", "DOMAIN [CONTAINER]", "one page of a folder, or every page", kAllFlag | kPageFlag, 1, 2, List},
    {"item", "DOMAIN ITEM", "one item", 0, 2, 2, Item},
    {"fetch", "DOMAIN ITEM", "an item's contents, to FILE or standard output", kOutFlag, 2, 2, Fetch},
    {"changes", "DOMAIN [CONTAINER]", "changes since the stored anchor, pending requests", 0, 1, 2, Changes},
    {"anchor", "DOMAIN", "the drive's current sync anchor", 0, 1, 1, Anchor},
    {"import", "DOMAIN PARENT NAME", "asks to create an item (refused: read-only)", kMayExistFlag | kFolderFlag, 3,
     3, Import},
    {"modify", "DOMAIN ITEM", "asks to change an item (refused: read-only)", kMayExistFlag, 2, 2, Modify},
    {"delete", "DOMAIN ITEM", "asks to delete an item (refused: read-only)", 0, 2, 2, Delete},
    {"action", "DOMAIN ACTION [ITEM...]", "performs an action on items", 0, 2, kAny, Action},
    {"present", "", "every enabled Location as a folder, until stopped", 0, 0, 0, nullptr},
};

// "[-all] [-page CURSOR] " for the command's flags.
std::string FlagSynopsis(unsigned flags) {
  // Every part ends in a blank so that the operands can follow directly, and a command without
  // flags gives an empty string.
  std::string s;
  if (flags & kAllFlag) s += "[-all] ";
  if (flags & kPageFlag) s += "[-page CURSOR] ";
  if (flags & kOutFlag) s += "[-o FILE] ";
  if (flags & kMayExistFlag) s += "[-may-exist] ";
  if (flags & kFolderFlag) s += "[-folder] ";
  return s;
}

const Command* Find(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Parses the command's flags and operands into `call`. A wrong command line
// is printed and gives its exit status (2; 0 for "-h"), else nullopt.
std::optional<int> Parse(const Command& cmd, const std::vector<std::string>& words, Call& call) {
  const Io& io = call.io;
  const std::string synopsis = fmt::format("usage: VelmoraProvider {} {}{}", cmd.name, FlagSynopsis(cmd.flags),
                                           cmd.operands);
  flags::FlagSet fs(std::string(cmd.name));
  fs.SetOutput(std::make_shared<log::FdWriter>(io.err));
  // A flag the command does not take is not registered, so the flag set refuses it as unknown. Its
  // reference is bound to one of these dummies instead, which keep their defaults and give the
  // Call false or empty values.
  bool unused_bool = false;
  std::string unused_text;
  bool& all = cmd.flags & kAllFlag ? fs.Bool("all", false, "list every page") : unused_bool;
  std::string& page = cmd.flags & kPageFlag ? fs.String("page", "", "the cursor of the previous page") : unused_text;
  std::string& dest =
      cmd.flags & kOutFlag ? fs.String("o", "", "the file to write (\"-\": standard output)") : unused_text;
  bool& may_exist =
      cmd.flags & kMayExistFlag ? fs.Bool("may-exist", false, "the item may already exist (a re-import)") : unused_bool;
  bool& folder = cmd.flags & kFolderFlag ? fs.Bool("folder", false, "import a folder") : unused_bool;
  if (auto e = fs.Parse(words)) {
    (void)files::WriteAll(io.err, synopsis + "\n", "standard error");
    return Is(e, flags::ErrHelp) ? 0 : 2;
  }
  // The flag values live inside `fs`, which ends with this function, so they are copied into the
  // Call here.
  call.args = fs.Args();
  call.all = all;
  if (fs.IsSet("page")) call.page = page;
  call.dest = dest;
  call.may_exist = may_exist;
  call.folder = folder;
  if (call.args.size() < cmd.min_args || call.args.size() > cmd.max_args) {
    (void)files::WriteAll(io.err, fmt::format("error: {} takes {}\n{}\n", cmd.name,
                                              cmd.operands.empty() ? "no operands" : cmd.operands, synopsis),
                          "standard error");
    return 2;
  }
  // Domain identifiers never begin with "-": such a word is a misplaced flag.
  if (!call.args.empty() && cmd.operands.starts_with("DOMAIN") && call.args[0].starts_with("-")) {
    (void)files::WriteAll(io.err, fmt::format("error: {} is not a domain identifier\n{}\n", Quote(call.args[0]), synopsis),
                          "standard error");
    return 2;
  }
  return std::nullopt;
}

}  // namespace

std::string UsageText() {
  std::string s = "usage: VelmoraProvider COMMAND [FLAGS] [OPERANDS]\n\ncommands:\n";
  for (const Command& c : kCommands) {
    // A command without operands would end in a blank, as in "domains ", which is trimmed before
    // padding. The first column is 50 wide; the longest synopsis, that of import, has 48
    // characters.
    std::string synopsis = fmt::format("{} {}{}", c.name, FlagSynopsis(c.flags), c.operands);
    while (!synopsis.empty() && synopsis.back() == ' ') synopsis.pop_back();
    s += fmt::format("  {:<50} {}\n", synopsis, c.about);
  }
  s += "\nCONTAINER, PARENT and ITEM are item identifiers; \"root\", \"trash\" and \"working-set\" name the three "
       "containers.\n";
  return s;
}

// A word that is not one of the three names passes through unchanged, and whether such an item
// exists is left to the host. The three words are taken, so they cannot name an ordinary item.
std::string ContainerID(const std::string& word) {
  if (word == "root") return fileprovider::kRootContainer;
  if (word == "trash") return fileprovider::kTrashContainer;
  if (word == "working-set") return fileprovider::kWorkingSet;
  return word;
}

int RunCommand(const std::vector<std::string>& args, Host& host, int out_fd, int err_fd) {
  Io io{out_fd, err_fd};
  if (args.size() < 2) return io.Usage("no command");
  const std::string& name = args[1];
  // Help that was asked for goes to standard output with status 0. The same text after a missing
  // or unknown command goes to the error descriptor with status 2.
  if (name == "-h" || name == "-help" || name == "--help" || name == "help") {
    (void)files::WriteAll(out_fd, UsageText(), "standard output");
    return 0;
  }
  const Command* cmd = Find(name);
  if (!cmd) return io.Usage("unknown command " + Quote(name));
  // This comes before Parse, so a row without a function is refused whatever flags or operands
  // follow it.
  if (!cmd->run) return io.Usage(fmt::format("{} is not available here", name));
  Call call{host, io, name, {}};
  if (auto status = Parse(*cmd, std::vector<std::string>(args.begin() + 2, args.end()), call)) return *status;
  return cmd->run(call);
}

}  // namespace velmora::providerhost
