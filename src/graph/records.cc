/*
 * Turns Graph's JSON replies into plain records and carries a Graph refusal inside the program's
 * general error value. Each Decode function fills a record through a Reader, which keeps the first
 * failure and makes later reads do nothing, so the error is tested once, at the end. A nested
 * object gets a Reader of its own, whose failure is handed up to the parent before that test. A
 * failed decoding returns the error, not the half-filled record.
 */
#include "graph/records.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/timefmt.h"

namespace velmora::graph {

std::string Error::Text() const { return fmt::format("graph: {} {}: {}", status, code, message); }

// The whole record travels as the detail beside its text, so AsError can give callers the status
// without parsing the text.
velmora::Error Error::ToError() const { return velmora::Error::WithDetail(Text(), *this); }

const Error* AsError(const velmora::Error& err) { return velmora::As<Error>(err); }

namespace {

// Reads members of one JSON object into a record, keeping the first failure.
class Reader {
 public:
  // `what` names the object in an error ("the drive's owner").
  Reader(const nlohmann::json& v, const char* what) : v_(v) {
    // Null passes here without an error; any other non-object is recorded at once, so the later
    // reads are skipped.
    if (!v.is_object() && !v.is_null())
      err_ = velmora::Error::New(fmt::format("json: {} in the reply is of type {}, not an object", what, v.type_name()));
  }
  void Str(std::string_view key, std::string* dst) {
    if (err_) return;
    auto r = json::GetString(v_, key);
    if (!r) err_ = r.error();
    else *dst = std::move(*r);
  }
  void Int(std::string_view key, int64_t* dst) {
    if (err_) return;
    auto r = json::GetInt(v_, key);
    if (!r) err_ = r.error();
    else *dst = *r;
  }
  void TimeOf(std::string_view key, Time* dst) {
    if (err_) return;
    const auto* m = json::Find(v_, key);
    // Absent and null both leave *dst as it was, which for a fresh Item is the zero time.
    if (!m || m->is_null()) return;
    if (!m->is_string()) {
      err_ = velmora::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type time", m->type_name(), key));
      return;
    }
    auto t = ParseRFC3339(m->get<std::string>());
    if (!t) err_ = t.error();
    else *dst = std::chrono::time_point_cast<Time::duration>(*t);
  }
  // The member as a nested object, or nullptr when absent or null.
  const nlohmann::json* Sub(std::string_view key) {
    // After a failure nested objects are not entered either. A member of the wrong type is still
    // returned: the Reader made for it reports that.
    if (err_) return nullptr;
    const auto* m = json::Find(v_, key);
    return m && !m->is_null() ? m : nullptr;
  }
  void Fail(const velmora::Error& e) {
    // An empty `e`, from a nested Reader that met no failure, changes nothing, so callers pass
    // Err() on untested. An earlier failure is not overwritten.
    if (!err_) err_ = e;
  }
  const velmora::Error& Err() const { return err_; }

 private:
  const nlohmann::json& v_;
  velmora::Error err_;
};

}  // namespace

Result<User> DecodeUser(const nlohmann::json& v) {
  User u;
  Reader r(v, "the user");
  r.Str("id", &u.id);
  r.Str("displayName", &u.display_name);
  r.Str("userPrincipalName", &u.user_principal_name);
  r.Str("mail", &u.mail);
  if (r.Err()) return r.Err();
  return u;
}

Result<Drive> DecodeDrive(const nlohmann::json& v) {
  Drive d;
  Reader r(v, "the drive");
  r.Str("id", &d.id);
  r.Str("name", &d.name);
  r.Str("driveType", &d.drive_type);
  r.Str("webUrl", &d.web_url);
  if (const auto* owner = r.Sub("owner")) {
    Reader ro(*owner, "the drive's owner");
    if (const auto* user = ro.Sub("user")) {
      Reader ru(*user, "the drive owner's user");
      ru.Str("displayName", &d.owner.user.display_name);
      ro.Fail(ru.Err());
    }
    r.Fail(ro.Err());
  }
  if (const auto* quota = r.Sub("quota")) {
    Reader rq(*quota, "the drive's quota");
    rq.Int("total", &d.quota.total);
    rq.Int("used", &d.quota.used);
    rq.Int("remaining", &d.quota.remaining);
    r.Fail(rq.Err());
  }
  if (r.Err()) return r.Err();
  return d;
}

Result<Site> DecodeSite(const nlohmann::json& v) {
  Site s;
  Reader r(v, "the site");
  r.Str("id", &s.id);
  r.Str("displayName", &s.display_name);
  r.Str("name", &s.name);
  r.Str("webUrl", &s.web_url);
  if (r.Err()) return r.Err();
  return s;
}

Result<Item> DecodeItem(const nlohmann::json& v) {
  Item it;
  Reader r(v, "the item");
  r.Str("id", &it.id);
  r.Str("name", &it.name);
  r.Int("size", &it.size);
  r.Str("eTag", &it.etag);
  r.TimeOf("lastModifiedDateTime", &it.last_modified);
  r.Str("webUrl", &it.web_url);
  r.Str("@microsoft.graph.downloadUrl", &it.download_url);
  if (const auto* file = r.Sub("file")) {
    Reader rf(*file, "the item's file facet");
    FileFacet f;
    rf.Str("mimeType", &f.mime_type);
    r.Fail(rf.Err());
    it.file = f;
  }
  if (const auto* folder = r.Sub("folder")) {
    Reader rf(*folder, "the item's folder facet");
    FolderFacet f;
    rf.Int("childCount", &f.child_count);
    r.Fail(rf.Err());
    // The facet's presence alone makes IsDir() true, so "folder": {} counts as a folder, while
    // null, which Sub turns into nullptr, does not.
    it.folder = f;
  }
  if (r.Err()) return r.Err();
  return it;
}

}  // namespace velmora::graph
