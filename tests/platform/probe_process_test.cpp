// The program reads its probe process as an untrusted peer: a probe process that answers
// late, out of order, never, floods its pipe or lies about a count costs that probe alone,
// and the process is replaced.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/accessibility.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "util/clock.h"

namespace quilnex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The scripted probe in `mode` is the probe program for the test's length.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(const std::string& mode) {
    const auto script = dir_.path() / "probe";
    std::ofstream(script) << "#!/bin/sh\nexec '" << testing::paths::scripted_probe() << "' " << mode << "\n";
    ::chmod(script.c_str(), 0755);
    platform::set_probe_program(script.string());
  }
  ~ScriptedProbe() {
    platform::set_probe_hang_clock(nullptr);
    platform::set_probe_program(testing::paths::probe_program());
  }

 private:
  testing::TempDir dir_;
};

std::string value_of(platform::Accessibility& a, std::uint32_t pid, std::chrono::milliseconds within) {
  auto e = a.focused_element(pid, Clock::now() + within);
  if (!e) return "no element: " + e.error();
  return (*e)->value().value_or("no value");
}

// An answer that comes after its caller stopped waiting is dropped: the next request gets
// its own.
TEST(ProbeProcess, ALateAnswerIsNeverHandedToTheNextRequest) {
  ScriptedProbe script("late");
  auto a = platform::atspi_accessibility();
  ASSERT_TRUE(a->init());
  auto first = a->focused_element(1, Clock::now() + 300ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "out of time");
  EXPECT_EQ(value_of(*a, 2, 5s), "element 2");
  EXPECT_EQ(value_of(*a, 3, 5s), "element 3");
}

// An answer to a request that was never sent, or that was answered already, breaks the
// stream: the process is replaced at once, and the next probe is answered by a new one.
TEST(ProbeProcess, AnAnswerOutOfOrderReplacesTheProcess) {
  for (const char* mode : {"ahead", "repeat"}) {
    SCOPED_TRACE(mode);
    ScriptedProbe script(mode);
    testing::LogCapture log;
    auto a = platform::atspi_accessibility();
    // "ahead" breaks at Init already, "repeat" at the first Focused.
    (void)a->init();
    const auto started = Clock::now();
    EXPECT_FALSE(a->focused_element(1, started + 10s));
    EXPECT_LT(Clock::now() - started, 5s) << "the call waited for an answer that could not come";
    EXPECT_EQ(platform::probe_process_id(), 0u) << "the process was kept";
    EXPECT_NE(log.text().find("which was not the next one waiting"), std::string::npos) << log.text();
  }
}

// A process that has not answered for the hang bound is replaced by the next probe.
TEST(ProbeProcess, AProcessThatNeverAnswersIsReplaced) {
  ScriptedProbe script("never");
  util::FakeClock clock;
  platform::set_probe_hang_clock(&clock);
  testing::LogCapture log;
  auto a = platform::atspi_accessibility();
  ASSERT_TRUE(a->init());
  const auto first = platform::probe_process_id();
  EXPECT_FALSE(a->focused_element(1, Clock::now() + 200ms));
  clock.advance(4s);
  EXPECT_FALSE(a->focused_element(1, Clock::now() + 200ms));
  EXPECT_EQ(platform::probe_process_id(), first) << "replaced before the bound";
  clock.advance(2s);
  EXPECT_FALSE(a->focused_element(1, Clock::now() + 200ms));
  EXPECT_NE(platform::probe_process_id(), first);
  EXPECT_NE(log.text().find("it stopped answering"), std::string::npos) << log.text();
}

// A length beyond the frame bound ends the stream at once: nothing of the flood is read.
TEST(ProbeProcess, AFloodIsCutAtTheFrameBound) {
  ScriptedProbe script("flood");
  testing::LogCapture log;
  auto a = platform::atspi_accessibility();
  ASSERT_TRUE(a->init());
  const auto first = platform::probe_process_id();
  const auto started = Clock::now();
  EXPECT_FALSE(a->focused_element(1, started + 10s));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_NE(log.text().find("more than any answer holds"), std::string::npos) << log.text();
  (void)a->init();
  EXPECT_NE(platform::probe_process_id(), first);
}

// A count that the answer's bytes cannot hold is a broken answer: nothing is allocated for
// it, the read fails, and the process is replaced.
TEST(ProbeProcess, ALyingCountIsABrokenAnswer) {
  ScriptedProbe script("lying");
  testing::LogCapture log;
  auto a = platform::atspi_accessibility();
  ASSERT_TRUE(a->init());
  auto e = a->focused_element(1, Clock::now() + 5s);
  ASSERT_TRUE(e) << e.error();
  const auto first = platform::probe_process_id();
  EXPECT_FALSE((*e)->selections());
  EXPECT_NE(log.text().find("broken answer"), std::string::npos) << log.text();
  // The element belonged to the process that was replaced.
  EXPECT_FALSE((*e)->value());
  EXPECT_EQ(value_of(*a, 4, 5s), "element 4");
  EXPECT_NE(platform::probe_process_id(), first);
}

// The probe process holds its two pipes and standard error, nothing else of the program,
// even what the program opened without close-on-exec.
TEST(ProbeProcess, TheProcessInheritsOnlyItsPipes) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  {
    ScriptedProbe script("fds");
    auto a = platform::atspi_accessibility();
    ASSERT_TRUE(a->init());
    auto e = a->focused_element(1, Clock::now() + 5s);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ((*e)->name(), "0 1 2");
  }
  ::close(file);
  ::close(sock);
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A probe program that cannot be started and processes replaced for breaking the protocol
// leave none of their pipes open in the program.
TEST(ProbeProcess, NoStartOrEndLeavesAPipeOpen) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "no-such-probe").string();
  auto a = platform::atspi_accessibility();
  platform::set_probe_program(missing);  // stops any process an earlier test left running
  EXPECT_FALSE(a->focused_element(1, Clock::now() + 1s));  // the log's first warning opens its outputs
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->focused_element(1, Clock::now() + 1s));
  EXPECT_EQ(open_descriptors(), before) << "after failed starts";
  {
    ScriptedProbe script("ahead");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->focused_element(1, Clock::now() + 10s));
    EXPECT_EQ(platform::probe_process_id(), 0u);
  }
  EXPECT_EQ(open_descriptors(), before) << "after replaced processes";
  platform::set_probe_program(testing::paths::probe_program());
}

}  // namespace
}  // namespace quilnex
