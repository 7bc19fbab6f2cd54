// What the running instance does with a second launch's arguments, and what it logs of them.
#include "app/launch_routing.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "support/log_capture.h"

namespace quilnex::app {
namespace {

TEST(SingleInstanceCallback, RoutesEachArgumentAndLogsNoQuery) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> forwarded;
    int dashboards;
  };
  const Case cases[] = {
      {{"quilnex"}, {}, 1},
      {{}, {}, 1},
      {{"quilnex", "quilnex://auth-success?access_token=secret#refresh_token=r2"},
       {"quilnex://auth-success?access_token=secret#refresh_token=r2"}, 0},
      {{"quilnex", "quilnex://"}, {}, 1},
      {{"quilnex", "quilnex://settings/x"}, {}, 1},
      {{"quilnex", "QUILNEX://auth-success?x", "https://a.example"}, {}, 1},
      {{"q", "quilnex://auth-success#a", "quilnex://auth-success#b"}, {"quilnex://auth-success#a", "quilnex://auth-success#b"}, 0},
      // A token in the path is not logged either.
      {{"quilnex", "quilnex://auth-success/secret-in-the-path"}, {"quilnex://auth-success/secret-in-the-path"}, 0},
      // Nor one behind a percent-encoded "#", in the user information or without "//".
      {{"quilnex", "quilnex://auth-success%23access_token=secret"}, {"quilnex://auth-success%23access_token=secret"}, 0},
      {{"quilnex", "quilnex://user:secret@auth-success/x"}, {}, 1},
      {{"quilnex", "quilnex:auth-success%23access_token=secret"}, {}, 1},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    std::vector<std::string> forwarded;
    int dashboards = 0;
    single_instance_callback(c.args, LaunchActions{[&](std::string l) { forwarded.push_back(std::move(l)); },
                                                   [&] { ++dashboards; }});
    EXPECT_EQ(forwarded, c.forwarded);
    EXPECT_EQ(dashboards, c.dashboards);
    std::string text = log.text();
    EXPECT_NE(text.find(fmt::format("[auth-deeplink] single-instance callback, args count={}", c.args.size())),
              std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("refresh_token"), std::string::npos);
    EXPECT_EQ(text.find("#a"), std::string::npos);
  }
  EXPECT_EQ(describe_arguments({"a?b", "quilnex://auth-success#t", "x\ny", "quilnex://auth-success/tok?x", "/usr/bin/quilnex",
                                "quilnex://auth-success%23access_token=t", "quilnex://u:p@auth-success/x",
                                "quilnex://u:p@other", "quilnex:auth-success%23t", "https://example.com/p"}),
            R"(["a", "quilnex://auth-success", "x\ny", "quilnex://auth-success/<3 bytes>", "/usr/bin/quilnex", )"
            R"("quilnex://<29 bytes>", "quilnex://auth-success/<1 bytes>", "quilnex://<5 bytes>", "quilnex:<16 bytes>", )"
            R"("https://<11 bytes>/<1 bytes>"])");
}

}  // namespace
}  // namespace quilnex::app
