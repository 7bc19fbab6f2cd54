/*
 * Exercises how a request path becomes a page or an error, how content types are chosen and how
 * the page's security policy is built. The serving tests run serve_asset over a small table from
 * make_assets; each builds its own, so damaging an entry in one does not reach another. A log
 * capture beside the table shows that failures are also written to the log. One test reads the
 * embedded table instead, fetching each entry and comparing its length with the recorded size.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include "support/asset_fixture.h"
#include "support/log_capture.h"

namespace quilnex::app {
namespace {

const std::string kIndex = "<!doctype html><html><body>dashboard</body></html>";
const std::string kIsland = "<!DOCTYPE html><html lang=\"zh-CN\">island</html>";
// The eight bytes are the PNG signature, which lets the type be told from the content. The hex
// escape \x89 ends before P because P is no hex digit.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

testing::TestAssets make_assets() {
  return testing::TestAssets({{"/index.html", kIndex},
                              {"/island.html", kIsland},
                              {"/assets/main.js", "console.log(1)"},
                              {"/assets/main.css", "body{}"},
                              {"/app-icon.png", kPng},
                              {"/logo.svg", "<svg/>"},
                              {"/data.bin", "xyz"},
                              {"/settings/index.html", "<html>nested</html>"}});
}

TEST(ServeAsset, PathsAndFallbacks) {
  testing::LogCapture log;
  auto assets = make_assets();
  struct Case {
    const char* request;
    const char* entry;  // nullptr: not found
    const char* type;
  };
  // /settings is answered from the index.html in its directory, and /island from the name with
  // .html added. Malformed escapes are refused outright: /bad%zzescape has no extension, so as a
  // plain path it would have ended at /index.html.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/island", "/island.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/island%2Ehtml", "/island.html", "text/html"},
      {"/island%2ehtml", "/island.html", "text/html"},
      {"/settings", "/settings/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/assets/main.js", "/assets/main.js", "text/javascript"},
      {"/assets/main.css", "/assets/main.css", "text/css"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/data.bin", "/data.bin", "application/octet-stream"},
      // A path with an extension gets no index fallback.
      {"/assets/missing.js", nullptr, nullptr},
      {"/favicon.ico", nullptr, nullptr},
      {"/bad%zzescape", nullptr, nullptr},
      {"/trailing%2", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = serve_asset(assets.table(), c.request);
    if (!c.entry) {
      ASSERT_FALSE(r.ok()) << c.request;
      EXPECT_TRUE(r.error().starts_with("asset not found: ")) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.request << ": " << r.error();
    EXPECT_EQ(r->path, c.entry) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
  }
  EXPECT_EQ(serve_asset(assets.table(), "/island")->bytes, kIsland);
  EXPECT_NE(log.text().find("ERROR quilnex_lib] asset not found: assets/missing.js"), std::string::npos);
}

TEST(ServeAsset, DamagedEntryIsAnErrorNeverAnotherPage) {
  testing::LogCapture log;
  auto assets = make_assets();
  assets.damage("/island.html");
  // The second request reaches the same entry by adding .html. Finding it damaged must stop the
  // search there, or the caller would get /index.html as for an unknown page.
  for (const char* request : {"/island.html", "/island"}) {
    auto r = serve_asset(assets.table(), request);
    ASSERT_FALSE(r.ok()) << request;
    EXPECT_EQ(r.error(), "asset damaged: /island.html");
  }
  EXPECT_NE(log.text().find("ERROR quilnex_lib] asset damaged: /island.html"), std::string::npos);
  EXPECT_FALSE(assets.table().get("/island.html"));
  EXPECT_EQ(assets.table().get("/index.html"), kIndex);
}

TEST(ServeAsset, TypesByContentThenExtension) {
  EXPECT_EQ(content_type_for("x", kPng), "image/png");
  EXPECT_EQ(content_type_for("page", "  \n<html>"), "text/html");
  // For .svg the extension wins even over PNG bytes, whereas the name x above has no extension and
  // is judged by its content.
  EXPECT_EQ(content_type_for("a.svg", kPng), "image/svg+xml");
  EXPECT_EQ(content_type_for("a.weird", "text"), "application/octet-stream");
  EXPECT_EQ(content_type_for("noext", "text"), "application/octet-stream");
  EXPECT_EQ(content_type_for("A.JS", "x"), "text/javascript");
}

TEST(EmbeddedAssets, HoldTheTwoDocumentsAndEveryEntryDecompresses) {
  const AssetTable& table = embedded_assets();
  ASSERT_TRUE(table.find("/index.html"));
  ASSERT_TRUE(table.find("/island.html"));
  for (const AssetEntry& e : table.entries()) {
    auto bytes = table.get(e.path);
    ASSERT_TRUE(bytes) << e.path;
    EXPECT_EQ(bytes->size(), e.size) << e.path;
  }
}

TEST(ContentSecurityPolicy, ConnectsOnlyToTheBackend) {
  EXPECT_EQ(content_security_policy("https://db.example.com"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
            "blob: https:; connect-src https://db.example.com; object-src 'none'; base-uri 'none'");
  EXPECT_NE(content_security_policy("").find("connect-src 'none';"), std::string::npos);
  EXPECT_EQ(origin_of("https://DB.example.com:8443/rest/v1?x=1"), "https://db.example.com:8443");
  EXPECT_EQ(origin_of("http://127.0.0.1:9/"), "http://127.0.0.1:9");
  EXPECT_EQ(origin_of("https://user@evil.com"), "https://evil.com");
  EXPECT_EQ(origin_of("ftp://x"), "");
  // A semicolon ends a directive in the policy, so a host carrying one yields an empty origin, and
  // an empty origin gives 'none' as checked above.
  EXPECT_EQ(origin_of("https://a.com; script-src *"), "");
}

}  // namespace
}  // namespace quilnex::app
