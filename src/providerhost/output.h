// The host's output: one JSON record a line.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "fileprovider/item.h"
#include "provider/platform/registry.h"

namespace velmora::providerhost {

// {"id","parent","filename","folder","size","modified","etag","content_type","capabilities","content_policy"}:
// size and modified are null when unknown; modified is RFC 3339; etag is the item version's text.
json::Value ItemRecord(const fileprovider::Item& item);
// {"domain","code","text"}; the localised description, when there is one, as "description".
json::Value ErrorRecord(const Error& err);
// {"id","name","enabled","pending_signals","pending_reimports"}
json::Value DomainRecordJSON(const provider::platform::DomainRecord& d);
// The record as one line with its line end.
std::string Line(const json::Value& v);

}  // namespace velmora::providerhost
