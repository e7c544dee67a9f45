#include "providerhost/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/flags.h"
#include "fileprovider/errors.h"
#include "fileprovider/identifiers.h"
#include "providerhost/output.h"

namespace velmora::providerhost {

namespace {

struct Io {
  int out, err;
  void Record(const json::Value& v) const { (void)files::WriteAll(out, Line(v), "standard output"); }
  int Fail(const Error& e) const {
    json::Value r = ErrorRecord(e);
    (void)files::WriteAll(err,
                          fmt::format("error: {} {}: {}\n", r["domain"].get<std::string>(), r["code"].get<int64_t>(),
                                      e.message()),
                          "standard error");
    return 1;
  }
  int Usage(std::string_view why) const {
    (void)files::WriteAll(err, fmt::format("error: {}\n{}\n", why, kUsage), "standard error");
    return 2;
  }
};

json::Value ProgressRecord(const fileprovider::ProgressPtr& p) {
  json::Value v = json::Value::object();
  v["total"] = p ? p->Total() : 0;
  v["completed"] = p ? p->Completed() : 0;
  return v;
}

template <class Answer>
json::Value AnswerRecord(const char* type, const Outcome<Answer>& o) {
  json::Value v = json::Value::object();
  v["type"] = type;
  v["progress"] = ProgressRecord(o.progress);
  v["completions"] = o.completions;
  return v;
}

json::Value Typed(const char* type, json::Value v) {
  json::Value out = json::Value::object();
  out["type"] = type;
  for (auto& [k, val] : v.items()) out[k] = val;
  return out;
}

// Moves (or copies) the fetched file to `dest`, or writes it to `fd`; the fetched file is removed.
Error Deliver(const std::string& path, const std::string& dest, int fd) {
  if (!dest.empty() && ::rename(path.c_str(), dest.c_str()) == 0) return {};
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return files::PathError("open", path, errno);
  int out = fd;
  if (!dest.empty()) {
    out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      int e = errno;
      ::close(in);
      return files::PathError("open", dest, e);
    }
  }
  Error err;
  std::string buf(1 << 20, '\0');
  while (!err) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = files::PathError("read", path, errno);
    if (n <= 0) break;
    for (std::string_view s(buf.data(), static_cast<size_t>(n)); !s.empty();) {
      ssize_t w = ::write(out, s.data(), s.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = files::PathError("write", dest.empty() ? "standard output" : dest, w < 0 ? errno : EIO);
        break;
      }
      s.remove_prefix(static_cast<size_t>(w));
    }
  }
  ::close(in);
  if (!dest.empty() && ::close(out) != 0 && !err) err = files::PathError("close", dest, errno);
  ::unlink(path.c_str());
  return err;
}

}  // namespace

std::string ContainerID(const std::string& word) {
  if (word == "root") return fileprovider::kRootContainer;
  if (word == "trash") return fileprovider::kTrashContainer;
  if (word == "working-set") return fileprovider::kWorkingSet;
  return word;
}

int RunCommand(const std::vector<std::string>& args, Host& host, int out_fd, int err_fd) {
  Io io{out_fd, err_fd};
  if (args.size() < 2) return io.Usage("no command");
  const std::string cmd = args[1];
  flags::FlagSet fs(cmd);
  fs.SetOutput(std::make_shared<log::FdWriter>(err_fd));
  bool& all = fs.Bool("all", false, "list every page");
  std::string& page = fs.String("page", "", "the cursor of the previous page");
  std::string& dest = fs.String("o", "", "write the contents to this file (\"-\": standard output)");
  bool& may_exist = fs.Bool("may-exist", false, "the item may already exist on the server (a re-import)");
  bool& folder = fs.Bool("folder", false, "import a folder");
  if (auto e = fs.Parse(std::vector<std::string>(args.begin() + 2, args.end()))) return 2;
  const auto& a = fs.Args();
  auto need = [&](size_t lo, size_t hi) { return a.size() >= lo && a.size() <= hi; };
  uint32_t options = may_exist ? uint32_t{fileprovider::kMayAlreadyExist} : 0;

  if (cmd == "domains") {
    auto list = host.Domains();
    if (!list) return io.Fail(list.error());
    for (const auto& d : *list) io.Record(Typed("domain", DomainRecordJSON(d)));
    return 0;
  }
  if (cmd == "enable" || cmd == "disable") {
    if (!need(1, 1)) return io.Usage(cmd + " needs a domain");
    if (auto e = host.SetEnabled(a[0], cmd == "enable")) return io.Fail(e);
    json::Value v = json::Value::object();
    v["id"] = a[0];
    v["enabled"] = cmd == "enable";
    io.Record(Typed("domain", v));
    return 0;
  }
  if (cmd == "enable-extension" || cmd == "disable-extension") {
    bool on = cmd == "enable-extension";
    if (auto e = host.SetExtensionEnabled(on)) return io.Fail(e);
    json::Value v = json::Value::object();
    v["enabled"] = on;
    io.Record(Typed("extension", v));
    return 0;
  }
  if (cmd == "list") {
    if (!need(1, 2)) return io.Usage("list needs a domain and at most one container");
    std::string container = ContainerID(a.size() > 1 ? a[1] : "root");
    // Each page is printed as it arrives; the first error ends the command.
    Error failed;
    auto print = [&](PageOutcome& p) {
      for (const auto& item : p.items) io.Record(Typed("item", ItemRecord(*item)));
      if (p.error) {
        failed = p.error;
        return;
      }
      json::Value v = json::Value::object();
      v["type"] = "page";
      v["items"] = p.items.size();
      if (p.next) v["next"] = *p.next;
      else v["next"] = nullptr;
      io.Record(v);
    };
    if (all) {
      if (auto e = host.ListEach(a[0], container, print)) return io.Fail(e);
    } else {
      auto got = host.ListPage(a[0], container, fs.IsSet("page") ? page : fileprovider::kInitialPageSortedByName);
      if (!got) return io.Fail(got.error());
      print(*got);
    }
    if (failed) return io.Fail(failed);
    return 0;
  }
  if (cmd == "item") {
    if (!need(2, 2)) return io.Usage("item needs a domain and an item");
    auto o = host.Item(a[0], ContainerID(a[1]));
    if (!o) return io.Fail(o.error());
    if (o->answer.error) return io.Fail(o->answer.error);
    json::Value v = AnswerRecord("item", *o);
    v["item"] = ItemRecord(*o->answer.item);
    io.Record(v);
    return 0;
  }
  if (cmd == "fetch") {
    if (!need(2, 2)) return io.Usage("fetch needs a domain and an item");
    auto o = host.Fetch(a[0], ContainerID(a[1]));
    if (!o) return io.Fail(o.error());
    if (o->answer.error) return io.Fail(o->answer.error);
    bool to_stdout = dest.empty() || dest == "-";
    if (auto e = Deliver(o->answer.path, to_stdout ? "" : dest, out_fd)) return io.Fail(e);
    if (!to_stdout) {
      json::Value v = AnswerRecord("fetched", *o);
      v["path"] = dest;
      v["item"] = ItemRecord(*o->answer.item);
      io.Record(v);
    }
    return 0;
  }
  if (cmd == "changes") {
    if (!need(1, 2)) return io.Usage("changes needs a domain and at most one container");
    auto o = host.Changes(a[0], ContainerID(a.size() > 1 ? a[1] : "root"));
    if (!o) return io.Fail(o.error());
    for (const auto& item : o->items) io.Record(Typed("item", ItemRecord(*item)));
    if (o->error) return io.Fail(o->error);
    json::Value v = json::Value::object();
    v["type"] = "changes";
    v["signals"] = o->signals;
    v["reimports"] = o->reimports;
    if (o->stored) v["stored"] = *o->stored;
    else v["stored"] = nullptr;
    v["expired"] = o->expired;
    v["relisted"] = o->relisted;
    v["anchor"] = o->anchor;
    io.Record(v);
    return 0;
  }
  if (cmd == "anchor") {
    if (!need(1, 1)) return io.Usage("anchor needs a domain");
    auto ext = host.Open(a[0]);
    if (!ext) return io.Fail(ext.error());
    json::Value v = json::Value::object();
    v["type"] = "anchor";
    v["anchor"] = (*ext)->SyncAnchor();
    if (auto s = host.StoredAnchor(a[0])) v["stored"] = *s;
    else v["stored"] = nullptr;
    io.Record(v);
    return 0;
  }
  if (cmd == "import" || cmd == "modify") {
    Result<Outcome<fileprovider::WriteAnswer>> o = Error::New("unreached");
    if (cmd == "import") {
      if (!need(3, 3)) return io.Usage("import needs a domain, a parent and a name");
      o = host.Import(a[0], ContainerID(a[1]), a[2], folder, options);
    } else {
      if (!need(2, 2)) return io.Usage("modify needs a domain and an item");
      o = host.Modify(a[0], ContainerID(a[1]), options);
    }
    if (!o) return io.Fail(o.error());
    if (o->answer.error) return io.Fail(o->answer.error);
    json::Value v = AnswerRecord(cmd == "import" ? "imported" : "modified", *o);
    v["item"] = o->answer.item ? ItemRecord(*o->answer.item) : json::Value();
    v["pending_fields"] = o->answer.pending_fields;
    v["fetch_contents"] = o->answer.fetch_contents;
    io.Record(v);
    return 0;
  }
  if (cmd == "delete" || cmd == "action") {
    Result<Outcome<Error>> o = Error::New("unreached");
    if (cmd == "delete") {
      if (!need(2, 2)) return io.Usage("delete needs a domain and an item");
      o = host.Delete(a[0], ContainerID(a[1]));
    } else {
      if (a.size() < 2) return io.Usage("action needs a domain and an action");
      std::vector<std::string> items;
      for (size_t i = 2; i < a.size(); i++) items.push_back(ContainerID(a[i]));
      o = host.Action(a[0], a[1], items);
    }
    if (!o) return io.Fail(o.error());
    if (o->answer) return io.Fail(o->answer);
    io.Record(AnswerRecord(cmd == "delete" ? "deleted" : "performed", *o));
    return 0;
  }
  return io.Usage("unknown command " + cmd);
}

}  // namespace velmora::providerhost
