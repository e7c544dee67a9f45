// libFuzzer target: arbitrary bytes as a Graph reply, parsed as the client does and decoded as each
// kind of record, alone and as the members of a "value" list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "graph/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  auto body = json::Parse({reinterpret_cast<const char*>(data), size});
  if (!body) return 0;
  auto decode_all = [](const nlohmann::json& v) {
    (void)graph::DecodeUser(v);
    (void)graph::DecodeDrive(v);
    (void)graph::DecodeSite(v);
    (void)graph::DecodeItem(v);
  };
  decode_all(*body);
  if (const auto* list = json::Find(*body, "value"); list && list->is_array()) {
    for (const auto& v : *list) decode_all(v);
  }
  return 0;
}
