// JSON text of any shape: whatever a reader accepts, its writer writes, and that text reads
// back to the same value. The generic parser with each of its options through the writer
// with each of its forms, and every record reader that has a writer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/records.h"
#include "settings/hotword.h"
#include "settings/island_layout.h"
#include "util/json.h"
#include "util/json_read.h"

namespace json = quilnex::util::json;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

template <class T, class Read>
void round_trip(std::string_view text, Read read) {
  auto value = json::read_text<T>(text, read);
  if (!value) return;
  for (bool pretty : {false, true}) {
    // The record's writer, found in its own namespace.
    auto written = json::try_write(to_json(*value), {.pretty = pretty});
    check(written.ok());
    auto back = json::read_text<T>(*written, read);
    check(back.ok() && *back == *value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool keep_duplicates : {false, true}) {
    json::ParseOptions read_with{.keep_duplicates = keep_duplicates, .positions = keep_duplicates};
    auto v = json::parse(text, read_with);
    if (!v) continue;
    for (bool sort_keys : {false, true}) {
      const std::string compact = *json::try_write(*v, {.sort_keys = sort_keys});
      for (bool pretty : {false, true}) {
        auto written = json::try_write(*v, {.pretty = pretty, .sort_keys = sort_keys});
        check(written.ok());
        auto back = json::parse(*written, read_with);
        check(back.ok());
        check(json::try_write(*back, {.sort_keys = sort_keys}).value() == compact);
        if (!sort_keys) check(*back == *v);
      }
    }
  }
  round_trip<quilnex::settings::Hotword>(text, quilnex::settings::hotword_from_json);
  round_trip<quilnex::settings::IslandLayout>(text, quilnex::settings::island_layout_from_json);
  round_trip<quilnex::auth::UserInfo>(text, quilnex::auth::user_info_from_json);
  round_trip<quilnex::auth::AuthTokens>(text, quilnex::auth::auth_tokens_from_json);
  return 0;
}
