// The fake Graph server's set-up and inspection: the items, drives and sites
// it serves, the faults and delays it is told to give, and what it was asked.
#include "graph/testing/fake_graph.h"
#include "graph/testing/fake_graph_state.h"

#include <zlib.h>

namespace velmora::graph::testing {

using namespace fake;

// The parent folder must exist already: Add throws std::invalid_argument otherwise, so trees are
// built from the top down. A path added twice gives two nodes, and lookups by path then find the
// later one.
std::string FakeGraph::AddFolder(std::string_view path, FolderStyle style) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->Add(path, true);
  n.style = style;
  return n.id;
}

std::string FakeGraph::AddFile(std::string_view path, int64_t size, Download mode) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->Add(path, false);
  n.size = size;
  n.mode = mode;
  return n.id;
}

// The node stays a file; only its JSON differs, carrying "folder": null beside the "file" member.
std::string FakeGraph::AddFileWithNullFolder(std::string_view path, int64_t size) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->Add(path, false);
  n.size = size;
  n.null_folder = true;
  return n.id;
}

// The id stays, and content is computed from id and offset, so bytes below both the old and new
// size are unchanged.
void FakeGraph::Change(std::string_view path, int64_t size) {
  std::lock_guard lk(impl_->mu);
  Node& n = impl_->At(path);
  n.size = size;
  n.etag_version++;
  // The version doubles as the day: the first change of a new item gives 2025-01-02. From version
  // 28 on the date stands still and only the etag tells changes apart.
  n.modified = fmt::format("2025-01-{:02}T03:04:05Z", std::min(n.etag_version, 28));
}

void FakeGraph::AddDrive(std::string id, std::string name) {
  std::lock_guard lk(impl_->mu);
  Node root;
  // Shares next_id with Add, so node ids stay unique across drives.
  root.id = "root-" + std::to_string(impl_->next_id++);
  root.name = "root";
  root.folder = true;
  root.drive = id;
  impl_->nodes[root.id] = root;
  impl_->roots[id] = root.id;
  impl_->drive_names[id] = std::move(name);
}

// Throws for a drive not added before. At searches the default drive only, so Change, SetModified
// and IDOf do not reach items made here.
std::string FakeGraph::AddFolderIn(std::string_view drive_id, std::string_view path) {
  std::lock_guard lk(impl_->mu);
  return impl_->Add(path, true, std::string(drive_id)).id;
}

void FakeGraph::AddSite(std::string id, std::string display_name, std::vector<std::string> drive_ids) {
  std::lock_guard lk(impl_->mu);
  impl_->sites.push_back({std::move(id), std::move(display_name), std::move(drive_ids)});
}

void FakeGraph::SetModified(std::string_view path, std::string rfc3339) {
  std::lock_guard lk(impl_->mu);
  impl_->At(path).modified = std::move(rfc3339);
}

void FakeGraph::ExpireDownloads(std::string_view path, int n) {
  std::lock_guard lk(impl_->mu);
  impl_->At(path).expire_left = n;
}

std::string FakeGraph::IDOf(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  return impl_->At(path).id;
}

// Takes no lock itself: each call locks mu, which is not recursive. Folders come before their
// contents, as Add demands.
void FakeGraph::AddSampleDrive() {
  AddFolder("Documents");
  AddFile("Documents/Report 2024.docx", 12345);
  AddFile("Documents/a#b%c+d e.txt", 1000);
  AddFile("Documents/Cafe\xCC\x81.txt", 10);  // "Café.txt" in NFD
  AddFolder("Documents/Re\xCC\x81sume\xCC\x81", FolderStyle::kEmpty);  // "Résumé" in NFD, "folder": {}
  AddFile("Documents/Re\xCC\x81sume\xCC\x81/cv.pdf", 2048);
  AddFile("Documents/empty.txt", 0);
  AddFileWithNullFolder("Documents/null-folder.txt", 77);
  SetModified("Documents/Report 2024.docx", "2024-03-01T10:20:30.1234567+02:00");
  // In UTC this is 2024-01-01T05:29:59.9999999Z, so dropping the offset would even give the wrong
  // year.
  SetModified("Documents/a#b%c+d e.txt", "2023-12-31T23:59:59.9999999-05:30");
  AddFolder("Media", FolderStyle::kEmpty);
  AddFile("Media/big.bin", 64 << 20);
  AddFile("Media/two-and-a-half.bin", (5 << 20) / 2);
  AddFile("Media/ignores-range.bin", (3 << 20) + 5, Download::kIgnore);
  AddFile("Media/expiring.bin", 3 << 20);
  AddFolder("Paged");
  // 450 files against the default page size of 200 make pages of 200, 200 and 50; file 0 is empty.
  for (int i = 0; i < 450; i++) AddFile("Paged/file " + std::to_string(i) + ".txt", i);
}

char FakeGraph::ByteAt(std::string_view id, int64_t off) { return ByteOf(SeedOf(id), off); }

std::string FakeGraph::Content(std::string_view path, int64_t off, int64_t n) const {
  std::string id;
  int64_t size;
  {
    // Id and size are copied under the lock so that a large Fill runs without it.
    std::lock_guard lk(impl_->mu);
    const Node& node = impl_->At(path);
    id = node.id;
    size = node.size;
  }
  // Also keeps the size below positive before its cast to size_t. With size 1000, off 990 and n
  // 50, ten bytes come back.
  if (off >= size || n <= 0) return {};
  std::string out(static_cast<size_t>(std::min(n, size - off)), '\0');
  Fill(SeedOf(id), off, out.data(), out.size());
  return out;
}

void FakeGraph::SetToken(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = std::move(token);
}

void FakeGraph::SetPageSize(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->page_size = n;
}

void FakeGraph::SetNextLinkOrigin(std::string o) {
  std::lock_guard lk(impl_->mu);
  impl_->next_origin = std::move(o);
}

// plain is atomic, so no lock is needed.
void FakeGraph::SetPlainBodies(bool plain) { impl_->plain = plain; }

void FakeGraph::SetDownloadRate(int64_t bytes_per_second) {
  std::lock_guard lk(impl_->mu);
  impl_->download_rate = bytes_per_second;
}

void FakeGraph::HoldDownloadsAt(int64_t bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->hold_at = bytes;
  // Clears what an earlier ResumeDownloads(true) left, which would otherwise still apply to the
  // new hold.
  impl_->resume_fails = false;
}

void FakeGraph::ResumeDownloads(bool fail) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->hold_at = -1;
    // The count still shows that a resume took place when a later HoldDownloadsAt has set hold_at
    // again.
    impl_->hold_round++;
    impl_->resume_fails = fail;
  }
  // Wakes all waiters on cv, including Delay, whose predicate sends it back to waiting unless the
  // server is stopping.
  impl_->cv.notify_all();
}

void FakeGraph::SetRangeDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->range_delay = d;
}

void FakeGraph::SetLatency(std::string match, std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  // Entries add up: a second call with the same match does not replace the first.
  impl_->latencies.emplace_back(std::move(match), d);
}

int FakeGraph::MaxInFlight() const {
  std::lock_guard lk(impl_->mu);
  return impl_->max_in_flight;
}

int FakeGraph::RangedInFlight() const {
  std::lock_guard lk(impl_->mu);
  // Counts bodies being sent, whereas MaxRangedInFlight gives the peak kept beside
  // ranged_in_flight.
  return impl_->ranged_bodies;
}

int FakeGraph::MaxRangedInFlight() const {
  std::lock_guard lk(impl_->mu);
  return impl_->max_ranged_in_flight;
}

void FakeGraph::Inject(Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

std::vector<Logged> FakeGraph::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::vector<Logged> FakeGraph::RequestsMatching(std::string_view text) const {
  std::vector<Logged> out;
  // Requests returns a copy and locks for itself, so entries can be moved out of it, and holding
  // mu here would deadlock.
  for (auto& r : Requests())
    if (r.target.find(text) != std::string::npos) out.push_back(std::move(r));
  return out;
}

int FakeGraph::RangedDownloads() const {
  int n = 0;
  for (const auto& r : Requests())
    if (r.target.rfind("/dl/", 0) == 0 && !r.Header("range").empty()) n++;
  return n;
}

void FakeGraph::ClearLog() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
  // Peaks restart from what is running now, not from zero: with three requests open, the new peak
  // is 3.
  impl_->max_in_flight = impl_->in_flight;
  impl_->max_ranged_in_flight = impl_->ranged_in_flight;
}

std::string FakeGraph::ErrorBody(std::string_view code, std::string_view message) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}, {"innerError", {{"request-id", "r-1"}}}}}};
  return j.dump();
}

std::string FakeGraph::Gzip(std::string_view text, int64_t fill) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("fake graph: deflateInit2");
  std::string out;
  // One block of 1 MiB is fed repeatedly, so a huge fill never has to be held in memory.
  const std::string blanks(size_t{1} << 20, ' ');
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // A full buffer may mean more output is pending, so deflate runs again until it leaves room,
    // by which time the input is used up.
    do {
      char buf[1 << 16];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(text, Z_NO_FLUSH);
  // A fill of 2.5 MiB feeds 1, 1 and 0.5 MiB; zero or less feeds nothing.
  for (int64_t left = fill; left > 0; left -= static_cast<int64_t>(blanks.size()))
    feed(std::string_view(blanks).substr(0, static_cast<size_t>(std::min<int64_t>(left, blanks.size()))), Z_NO_FLUSH);
  // Flushes what deflate still holds and writes the trailer, without which the stream would be cut
  // short.
  feed({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace velmora::graph::testing
