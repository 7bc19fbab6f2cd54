#include "app/url_opener.h"

#include <gtest/gtest.h>

namespace quilnex::app {
namespace {

TEST(UrlOpener, RefusalTable) {
  struct Case {
    const char* url;
    bool allowed;
  };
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
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "URL not allowed: file");
}

}  // namespace
}  // namespace quilnex::app
