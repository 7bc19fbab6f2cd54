// Settings text of any shape must read or fail cleanly; what reads must write and read
// back to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = quilnex::settings::settings_from_text(text);
  if (!s) return 0;
  for (const std::string& again : {quilnex::settings::settings_to_file_text(*s),
                                   quilnex::settings::settings_to_compact_text(*s)}) {
    auto back = quilnex::settings::settings_from_text(again);
    if (!back) std::abort();
    // onboarding_completed is read but never written; NaN never equals itself.
    quilnex::settings::Settings expected = *s;
    expected.onboarding_completed.reset();
    if (quilnex::settings::settings_to_compact_text(*back) !=
        quilnex::settings::settings_to_compact_text(expected)) {
      std::abort();
    }
  }
  return 0;
}
