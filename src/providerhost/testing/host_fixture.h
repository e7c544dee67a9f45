// A host on a temporary shared folder, an in-memory domain registry and the
// fake Graph server, for tests of the extension through the host API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing/temp_dir.h"
#include "extension/extension.h"
#include "graph/testing/fake_graph.h"
#include "provider/platform/testing/fake_registry.h"
#include "providerhost/host.h"

namespace velmora::providerhost::testing {

class HostFixture {
 public:
  // A domain "team-files" ("Team Files"), registered and enabled, with the
  // extension enabled; no descriptor is written yet.
  explicit HostFixture(extension::Options options = {});
  ~HostFixture();

  // The shared folder (its drives/ and tokens/ exist).
  std::string Group() const { return tmp.Path("group"); }
  // The domain manager's temporary folder.
  std::string ManagerDir() const { return tmp.Path("manager"); }
  // Writes drives/<id>.json as it is.
  void WriteDescriptor(const std::string& id, const std::string& text);
  // Writes a Microsoft drive's descriptor for the fake drive and its token file.
  void WriteGraphDrive(const std::string& id = "team-files", const std::string& path = "",
                       const std::string& account = "tsy-acct-1", const std::string& label = "Team Files");
  void WriteToken(const std::string& account, const std::string& token);
  // Registers (and enables) another domain.
  void Register(const std::string& id, const std::string& name, bool enabled = true);

  // The log's lines, and whether one of them holds `text`.
  std::vector<std::string> LogLines() const;
  bool Logged(const std::string& text) const;
  // The names in the manager's temporary folder.
  std::vector<std::string> ManagerFiles() const;

  testutil::TempDir tmp;
  graph::testing::FakeGraph graph;
  std::shared_ptr<log::MemoryWriter> log;
  std::shared_ptr<provider::platform::FakeDomainRegistry> registry;
  bool no_container = false;  // the system gives no app-group container
  bool no_manager = false;    // the domain has no manager (no temporary folder)
  std::unique_ptr<Host> host;
};

}  // namespace velmora::providerhost::testing
