/*
 * Checks a table of URLs against url_open_allowed, then two refusals of open_url with their exact
 * messages. The table's accepted addresses are only judged, never passed to open_url.
 */
#include "app/url_opener.h"

#include <gtest/gtest.h>

namespace quilnex::app {
namespace {

TEST(UrlOpener, RefusalTable) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The https rows need "//" and a host, in either case of the scheme; a line break or space
  // refuses an otherwise good address.
  const Case cases[] = {
      {"https://quilnex.example/terms", true},
      {"HTTPS://quilnex.example/privacy-policy", true},
      {"http://127.0.0.1:8080/x?y=1#z", true},
      {"mailto:support@quilnex.example", true},
      {"tel:+441234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"/relative/path", false},
      {"relative.html", false},
      {"//host/path", false},
      {"https:relative", false},
      {"https:///no-host", false},
      {"https://a.example/\nSet-Cookie:x", false},
      {"https://a.example/\r", false},
      {"https://a.example/ x", false},
      {"mailto:", false},
      {"ftp://files.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_open_allowed(c.url), c.allowed) << c.url;
  auto refused = open_url("file:///etc/passwd");
  // ASSERT ends the test here, so error() is not read from a success.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "URL not allowed: file");
  // An address past the bound never reaches the launcher (which would fail after seconds).
  const std::string huge = "https://quilnex.example/?q=" + std::string(8u << 20, 'a');
  // The scheme and host are acceptable, so length alone refuses it: 27 + 8,388,608 = 8,388,635
  // bytes.
  auto too_long = open_url(huge);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "URL too long: " + std::to_string(huge.size()) + " bytes, more than 65536");
}

}  // namespace
}  // namespace quilnex::app
