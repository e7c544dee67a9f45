/*
 * Builds a complete host for tests inside a temporary folder, with a fake domain registry, a fake
 * Graph server and a log kept in memory. The constructor makes the folders, enables the extension,
 * registers `team-files` and only then creates the host. Tests add descriptors and tokens as files
 * in the group folder, where the extension looks for them, and read back what was logged.
 */
#include "providerhost/testing/host_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <stdexcept>

#include "base/files.h"
#include "base/json.h"

namespace velmora::providerhost::testing {

namespace {

// A step of the fixture that fails ends the test that uses it.
void Must(const Error& err) {
  if (err) throw std::runtime_error("host fixture: " + err.message());
}

}  // namespace

HostFixture::HostFixture(extension::Options options)
    : log(std::make_shared<log::MemoryWriter>()),
      registry(std::make_shared<provider::platform::FakeDomainRegistry>()) {
  Must(files::MkdirAll(Group() + "/drives", 0700));
  Must(files::MkdirAll(Group() + "/tokens", 0700));
  Must(files::MkdirAll(ManagerDir(), 0700));
  Must(files::MkdirAll(tmp.Path("process-tmp"), 0700));
  registry->state.extension_enabled = true;
  Register("team-files", "Team Files");

  fileprovider::System sys;
  // The flags are read on each call, not when the host is built, so a test can set `no_container`
  // or `no_manager` midway and see the failure from then on.
  sys.group_container = [this](std::string_view) -> std::optional<std::string> {
    if (no_container) return std::nullopt;
    return Group();
  };
  sys.temporary_directory = [this](const fileprovider::Domain&) -> Result<std::string> {
    if (no_manager) return Error::New("no manager for the domain");
    return ManagerDir();
  };
  sys.process_temporary_directory = [this] { return tmp.Path("process-tmp"); };
  sys.tasks = std::make_shared<fileprovider::TaskPool>();
  sys.log = log;

  HostOptions opts;
  opts.registry = registry;
  opts.system = std::move(sys);
  // Only the default base is replaced by the fake server's address. A test that sets its own
  // `graph_base` keeps it.
  if (options.graph_base == extension::kGraphBase) options.graph_base = graph.BaseURL();
  opts.extension = std::move(options);
  opts.anchors_dir = tmp.Path("anchors");
  opts.wait = std::chrono::seconds(120);
  host = std::make_unique<Host>(std::move(opts));
}

// The host's callbacks reach into this fixture through `this`, so it is ended here, while the
// other members still exist.
HostFixture::~HostFixture() { host.reset(); }

void HostFixture::WriteDescriptor(const std::string& id, const std::string& text) {
  Must(files::WriteFileAtomic(Group() + "/drives/" + id + ".json", text, 0600));
}

void HostFixture::WriteToken(const std::string& account, const std::string& token) {
  json::Value v = json::Value::object();
  v["access_token"] = token;
  v["expiry"] = "2000-01-01T00:00:00Z";
  Must(files::WriteFileAtomic(Group() + "/tokens/" + account + ".json", json::Marshal(v), 0600));
}

void HostFixture::WriteGraphDrive(const std::string& id, const std::string& path, const std::string& account,
                                  const std::string& label) {
  json::Value v = json::Value::object();
  v["drive_id"] = graph::testing::FakeGraph::kDriveID;
  v["path"] = path;
  v["account"] = account;
  v["label"] = label;
  // The descriptor names the account, and the token file is named after it, so both must be
  // written with the same account.
  WriteDescriptor(id, json::Marshal(v));
  WriteToken(account, graph::testing::FakeGraph::kToken);
}

void HostFixture::Register(const std::string& id, const std::string& name, bool enabled) {
  Must(registry->state.Add(id, name));
  // A domain has to be added before its enabled state can be set.
  Must(registry->state.SetEnabled(id, enabled));
}

std::vector<std::string> HostFixture::LogLines() const { return log->Lines(); }

bool HostFixture::Logged(const std::string& text) const {
  auto lines = LogLines();
  // Matches any part of a line, so a short text also finds longer lines: `item x` matches `item x:
  // missingDrive(...)` too.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<std::string> HostFixture::ManagerFiles() const {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(ManagerDir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir gives names in no fixed order, so they are sorted to let tests compare the list
  // directly.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmora::providerhost::testing
