// Hotword text of any shape must read or fail cleanly; the generic parser must agree with
// the writer on whatever it accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/hotword.h"
#include "util/json.h"
#include "util/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quilnex::util::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = json::read_text<quilnex::settings::Hotword>(text, quilnex::settings::hotword_from_json);
  if (h) {
    auto back = json::read_text<quilnex::settings::Hotword>(
        json::write(quilnex::settings::to_json(*h)), quilnex::settings::hotword_from_json);
    if (!back || !(*back == *h)) std::abort();
  }
  auto v = json::parse(text);
  if (v) {
    std::string once = json::write(*v);
    auto again = json::parse(once);
    if (!again || json::write(*again) != once) std::abort();
    auto pretty = json::parse(json::write(*v, {.pretty = true}));
    if (!pretty || json::write(*pretty) != once) std::abort();
  }
  return 0;
}
