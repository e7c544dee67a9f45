#include "providerhost/output.h"

#include "base/timefmt.h"
#include "fileprovider/errors.h"

namespace velmora::providerhost {

json::Value ItemRecord(const fileprovider::Item& item) {
  json::Value v = json::Value::object();
  v["id"] = item.identifier();
  v["parent"] = item.parent();
  v["filename"] = item.filename();
  v["folder"] = item.is_folder();
  if (auto s = item.document_size()) v["size"] = *s;
  else v["size"] = nullptr;
  if (auto m = item.content_modification_date()) v["modified"] = FormatRFC3339(*m);
  else v["modified"] = nullptr;
  v["etag"] = item.item_version().content;
  v["content_type"] = item.content_type();
  v["capabilities"] = item.capabilities();
  v["content_policy"] = static_cast<int>(item.content_policy());
  return v;
}

json::Value ErrorRecord(const Error& err) {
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
