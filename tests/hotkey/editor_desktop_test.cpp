// The keyboard hook on the private desktop (openbox, the GTK test editor): a trigger
// press that starts a recording never types into the editor; one that starts nothing is
// replayed to it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/session.h"
#include "desktop/text_app.h"
#include "hotkey/testing_fixture.h"
#include "hotkey/win_hook.h"
#include "platform/linux/keyboard_x11.h"
#include "support/x_server.h"

namespace quilnex::hotkey {
namespace {

using namespace std::chrono_literals;
using A = HotkeyAction;

// Key events sent to the X server pass through the real hook backend into low_level_keyboard_proc,
// and its verdict decides whether the editor sees them. Time is the fixture's clock, which moves
// only when the test advances it.
TEST(OnDesktopHotkeys, TheEditorGetsOnlyTheTriggerPressThatStartsNothing) {
  constexpr unsigned kGrave = 49, kKeyB = 56;
  auto& session = quilnex::testing::DesktopSession::get();
  ASSERT_TRUE(session.ok()) << session.error();
  quilnex::testing::XKeys keys(session.display());
  quilnex::testing::TextApp editor("Hotkey Editor");
  ASSERT_TRUE(editor.ok());
  ASSERT_TRUE(editor.focus("entry"));

  testing::CoreFixture core;
  auto c = testing::kDedicatedKeyConfig;
  c.hotkey_trigger = settings::TriggerKey::Backquote;
  apply(*core.config, c);
  HotkeyCallback callback = core.make_callback();
  // The hook thread uses ctx, and through it the callback and the fixture, until it is joined at
  // the end.
  win_hook::HookProcContext ctx{&core.globals, &callback, &core.clock, nullptr};
  auto backend = platform::x11::make_keyboard_backend({session.display(), 200ms});
  // 192 is the virtual key of the Backquote trigger configured above; the zeros leave the other
  // two slots empty.
  auto hook = backend->install([] { return platform::WithheldKeys{192, 0, 0}; });
  ASSERT_TRUE(hook) << hook.error();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t seen = 0;
  std::thread t([&] {
    (*hook)->run([&](const platform::KeyMessage& m) {
      auto v = win_hook::low_level_keyboard_proc(m, ctx);
      std::lock_guard l(mu);
      // Counted after the verdict is reached, so wait_seen(n) returning true means the state
      // machine has already handled n events.
      ++seen;
      cv.notify_all();
      return v;
    });
  });
  auto wait_seen = [&](std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return seen >= n; });
  };
  // Waits up to 250 x 20 ms = 5 s for the grab, since a key sent earlier would go to the editor
  // without passing the hook.
  for (int i = 0; i < 250 && core.logs.text().find("Grabbed grave") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  keys.send(kGrave, true);  // starts a recording: withheld
  ASSERT_TRUE(wait_seen(1));
  keys.send(kGrave, false);
  // The release must be handled before the clock moves, or it would be dated 100 ms after the
  // press.
  ASSERT_TRUE(wait_seen(2));
  core.clock.advance(100ms);  // within the debounce: passed on
  keys.tap(kGrave);
  ASSERT_TRUE(wait_seen(4));
  // The b marks the end of the input: once it shows in the entry, a backquote typed before it
  // would show too.
  keys.tap(kKeyB);
  std::optional<std::string> text;
  for (int i = 0; i < 250; ++i) {
    text = editor.get("entry");
    if (text && text->find('b') != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  session.screenshot("editor");
  EXPECT_EQ(text, "`b");
  // Both actions come from the first tap, whose release falls at the same clock time as its press;
  // the second tap adds none.
  EXPECT_EQ(core.drain(), (std::vector{A::StartRecording, A::CancelRecording}));
  (*hook)->post_quit();
  t.join();
}

}  // namespace
}  // namespace quilnex::hotkey
