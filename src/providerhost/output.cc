/*
 * Turns items, errors and domain records into JSON objects, and Line makes a record into one line
 * of text. The builders only read their argument and share no state.
 */
#include "providerhost/output.h"

#include "base/timefmt.h"
#include "fileprovider/errors.h"

namespace velmora::providerhost {

json::Value ItemRecord(const fileprovider::Item& item) {
  json::Value v = json::Value::object();
  v["id"] = item.Identifier();
  v["parent"] = item.Parent();
  v["filename"] = item.Filename();
  v["folder"] = item.IsFolder();
  // An absent size is written as null, so the key is present in each record and a reader can tell
  // an unknown size from 0.
  if (auto s = item.DocumentSize()) v["size"] = *s;
  else v["size"] = nullptr;
  if (auto m = item.ContentModificationDate()) v["modified"] = FormatRFC3339(*m);
  else v["modified"] = nullptr;
  v["etag"] = item.ItemVersion().content;
  v["content_type"] = item.ContentType();
  v["capabilities"] = item.Capabilities();
  v["content_policy"] = static_cast<int>(item.ContentPolicy());
  return v;
}

json::Value ErrorRecord(const Error& err) {
  // Domain, code and description come from the bridged form of the error, while `text` keeps the
  // message of the original.
  fileprovider::ErrorInfo info = fileprovider::Bridge(err);
  json::Value v = json::Value::object();
  v["domain"] = info.domain;
  v["code"] = info.code;
  v["text"] = err.message();
  if (!info.description.empty()) v["description"] = info.description;
  return v;
}

json::Value DomainRecordJSON(const provider::platform::DomainRecord& d) {
  json::Value v = json::Value::object();
  v["id"] = d.id;
  v["name"] = d.display_name;
  v["enabled"] = d.enabled;
  v["pending_signals"] = d.pending_signals;
  v["pending_reimports"] = d.pending_reimports;
  return v;
}

std::string Line(const json::Value& v) { return json::Marshal(v) + "\n"; }

}  // namespace velmora::providerhost
