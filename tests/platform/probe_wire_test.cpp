// The protocol between the program and its probe process, over a pair of pipes: frames
// cross whole whatever pieces the pipe hands them in, and every read of an element asked
// on the program's side answers what the probe's service answers on the other.
#include "platform/linux/probe_wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <type_traits>

#include "platform/accessibility.h"
#include "platform/fake/accessibility.h"
#include "support/test_paths.h"

namespace quilnex::platform {
namespace {

using namespace std::chrono_literals;
using probe_wire::Clock;
using probe_wire::FrameReader;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::string frame_of(std::string_view body) {
  probe_wire::Writer w;
  w.str(body);
  return w.frame();
}

TEST(ProbeWire, FramesCrossAPipeWholeInWhateverPiecesItHandsThemIn) {
  const std::string first = frame_of("first");
  const std::string second = frame_of(std::string(70'000, 'x'));  // longer than one read
  const std::string both = first + second;
  // Where the bytes are cut into the pipe's writes: in the length, in the body, between
  // the frames, not at all.
  for (const std::size_t cut : {std::size_t{2}, std::size_t{7}, first.size(), both.size()}) {
    SCOPED_TRACE(cut);
    Pipe p;
    FrameReader frames;
    std::thread writer([&] {
      ASSERT_TRUE(probe_wire::write_all(p.write, std::string_view(both).substr(0, cut)));
      std::this_thread::sleep_for(20ms);  // a pause between the pieces, as a busy peer makes
      ASSERT_TRUE(probe_wire::write_all(p.write, std::string_view(both).substr(cut)));
    });
    for (const std::string* want : {&first, &second}) {
      FrameReader::Next got = frames.next(p.read, Clock::now() + 10s);
      ASSERT_EQ(got.status, FrameReader::Status::Message);
      EXPECT_EQ(frame_of(probe_wire::Reader(got.message).str()), *want);
    }
    writer.join();
    // Nothing more: late at the deadline, then the end once the writer is gone.
    EXPECT_EQ(frames.next(p.read, Clock::now() + 20ms).status, FrameReader::Status::Late);
    p.close_write();
    EXPECT_EQ(frames.next(p.read, Clock::now() + 10s).status, FrameReader::Status::Ended);
  }
}

TEST(ProbeWire, AFrameLongerThanAnyMessageBreaksTheStreamAtItsLength) {
  Pipe p;
  const std::uint32_t beyond = probe_wire::kMaxFrame + 1;
  ASSERT_TRUE(probe_wire::write_all(p.write, std::string(reinterpret_cast<const char*>(&beyond), 4) + "xyz"));
  FrameReader frames;
  const FrameReader::Next got = frames.next(p.read, Clock::now() + 10s);
  EXPECT_EQ(got.status, FrameReader::Status::TooLong);
  EXPECT_EQ(got.length, beyond);
  // The probe's side reads no such frame either.
  Pipe q;
  ASSERT_TRUE(probe_wire::write_all(q.write, std::string(reinterpret_cast<const char*>(&beyond), 4) + "xyz"));
  EXPECT_FALSE(probe_wire::read_frame(q.read));
  // A write to a pipe nobody reads fails without ending the process.
  q.close_read();
  EXPECT_FALSE(probe_wire::write_all(q.write, "anyone?"));
}

// The probe's side serving `service` on a thread of its own, and the program's side reading
// it through the pipes: the program's accessibility with the probe process in between.
class OverPipes {
 public:
  explicit OverPipes(std::shared_ptr<Accessibility> service) {
    server_ = std::thread([this, service = std::move(service)] {
      serve_accessibility(requests_.read, answers_.write, service);
    });
    adopt_probe_pipes(requests_.write, answers_.read);
    // The program's side owns its two ends now.
    requests_.write = answers_.read = -1;
  }
  ~OverPipes() {
    // Closing the program's ends (a probe program named anew) ends the server's loop.
    set_probe_program(testing::paths::probe_program());
    server_.join();
  }
  Accessibility& program() { return *program_; }

 private:
  Pipe requests_, answers_;
  std::thread server_;
  std::shared_ptr<Accessibility> program_ = atspi_accessibility();
};

// Every read of `e`, as text, so that one comparison shows which read differs.
std::string reads_of(AccessibleElement& e, int depth = 0) {
  std::string out;
  const auto add = [&](std::string_view what, const auto& v) {
    out += std::string(what) + "=";
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) {
      out += v ? "yes" : "no";
    } else if (!v) {
      out += "none";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::vector<TextSpan>>) {
      for (const TextSpan& s : *v) out += "[" + std::to_string(s.start) + "," + std::to_string(s.end) + ")";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      // A long text as its length and its last bytes, which show where it was cut.
      out += v->size() <= 200 ? "'" + *v + "'"
                              : std::to_string(v->size()) + " bytes ending '" + v->substr(v->size() - 5) + "'";
    } else {
      out += std::to_string(*v);
    }
    out += " ";
  };
  add("type", e.control_type());
  add("password", e.is_password());
  add("name", std::optional<std::string>(e.name()));
  add("has-value", e.has_value_pattern());
  add("value", e.value());
  add("has-text", e.has_text_pattern());
  add("count", e.character_count());
  add("text", e.text(0, 5));
  add("rest", e.text(2, 1000));
  add("selections", e.selections());
  if (depth > 0) return out;
  auto window = e.top_level_window();
  out += window ? "window{" + reads_of(*window, depth + 1) + "} " : "no-window ";
  for (auto& edit : e.edit_descendants()) out += "edit{" + reads_of(*edit, depth + 1) + "} ";
  return out;
}

TEST(ProbeWire, EveryReadOfAnElementAnswersAcrossThePipesWhatTheServiceAnswers) {
  fake::FakeElement edit;
  edit.name = "Message";
  edit.text = "你好, world";
  edit.selections = std::vector<TextSpan>{{2, 4}, {6, 6}};
  edit.window_edits = {fake::FakeElement{}, edit};
  edit.window_edits[0].text = "address";

  fake::FakeElement password;
  password.password = true;
  password.text = "secret";

  fake::FakeElement value_only;
  value_only.control_type = control_type::kSlider;
  value_only.text_pattern = false;
  value_only.value_pattern = true;
  value_only.value = "0.5";
  value_only.selections = std::nullopt;
  value_only.in_window = false;

  fake::FakeElement unreadable;
  unreadable.control_type = std::nullopt;
  unreadable.value_pattern = true;
  unreadable.value = std::nullopt;

  // A value past what one text of the protocol carries: it arrives cut before the
  // character that would not fit.
  fake::FakeElement long_value;
  long_value.value_pattern = true;
  long_value.value = "a";
  while (long_value.value->size() < probe_wire::kMaxText + 10) *long_value.value += "é";
  fake::FakeElement long_value_cut = long_value;
  long_value_cut.value->resize(probe_wire::kMaxText - 1);  // "a" and whole two-byte characters

  const struct {
    const char* name;
    fake::FakeElement element;
    std::optional<fake::FakeElement> arrives = std::nullopt;  // when it differs
  } cases[] = {
      {"an edit field in a window with edits", edit},
      {"a password field", password},
      {"a value without a text, out of any window", value_only},
      {"an element whose reads fail", unreadable},
      {"a value longer than a text of the protocol", long_value, long_value_cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = std::make_shared<fake::FakeAccessibility>();
    expected->set_focused(42, c.arrives.value_or(c.element));
    auto direct = expected->focused_element(42, Clock::now() + 10s);
    ASSERT_TRUE(direct.ok());
    const std::string want = reads_of(**direct);

    auto service = std::make_shared<fake::FakeAccessibility>();
    service->set_focused(42, c.element);
    OverPipes pipes(service);
    ASSERT_TRUE(pipes.program().init().ok());
    auto remote = pipes.program().focused_element(42, Clock::now() + 10s);
    ASSERT_TRUE(remote.ok()) << remote.error();
    EXPECT_EQ(reads_of(**remote), want);
    // An application the service has nothing for: its error crosses as it is.
    auto none = pipes.program().focused_element(7, Clock::now() + 10s);
    auto none_direct = service->focused_element(7, Clock::now() + 10s);
    ASSERT_FALSE(none.ok());
    ASSERT_FALSE(none_direct.ok());
    EXPECT_EQ(none.error(), none_direct.error());
  }
}

}  // namespace
}  // namespace quilnex::platform
