// One list of cases for each platform seam, run against the fake that the unit tests use
// (contract_test.cpp) and against the real backend on the private desktop
// (desktop/contract_desktop_test.cpp): where the two answer apart, the fake has drifted
// from what the program meets.
//
// Each suite is typed on a Side, which makes the seam and plays the rest of the world
// around it (another program, the user's keyboard, the main loop).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/data_protection.h"
#include "platform/input_simulator.h"
#include "platform/keyboard_hook.h"
#include "platform/shell.h"
#include "platform/window_system.h"
#include "support/sleeper.h"
#include "util/wakeup.h"

namespace quilnex::testing::contract {

using platform::ClipboardContents;
using platform::ClipboardTarget;
using platform::Selection;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline const ClipboardTarget* find_target(const ClipboardContents& c, std::string_view name) {
  auto it = std::find_if(c.targets.begin(), c.targets.end(), [&](const ClipboardTarget& t) { return t.name == name; });
  return it == c.targets.end() ? nullptr : &*it;
}

// ---- Clipboard ----------------------------------------------------------------------
// A Side has:
//   platform::Clipboard& clipboard();
//   void another_program_copies(std::vector<ClipboardTarget> forms, Selection which);
//   void nobody_owns(Selection which);  // the selection's owner goes away
//   std::optional<std::string> another_program_reads(Selection which);  // its UTF8_STRING
template <class Side>
class ClipboardContract : public ::testing::Test {
 protected:
  Side side;
};
TYPED_TEST_SUITE_P(ClipboardContract);

TYPED_TEST_P(ClipboardContract, TextWeWriteIsOursReadBackAndServedToOtherPrograms) {
  platform::Clipboard& clip = this->side.clipboard();
  ASSERT_TRUE(clip.write_text("合同 contract text").ok());
  EXPECT_TRUE(clip.owns());
  auto read = clip.read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "合同 contract text");
  auto saved = clip.save_all();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->text(), "合同 contract text");
  EXPECT_EQ(this->side.another_program_reads(Selection::Clipboard), "合同 contract text");
}

TYPED_TEST_P(ClipboardContract, AnotherProgramsCopyEndsOursAndIsSavedWholeAndPutBack) {
  platform::Clipboard& clip = this->side.clipboard();
  ASSERT_TRUE(clip.write_text("ours").ok());
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 1, 2, 255};
  this->side.another_program_copies({{"UTF8_STRING", bytes_of("theirs 的")}, {"image/png", png}}, Selection::Clipboard);
  EXPECT_TRUE(eventually([&] { return !clip.owns(); }));
  auto read = clip.read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "theirs 的");
  auto saved = clip.save_all();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->text(), "theirs 的");
  const ClipboardTarget* image = find_target(*saved, "image/png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->data, png);

  // Our paste, then what was saved goes back: ours again, served as it was.
  ASSERT_TRUE(clip.write_text("dictated").ok());
  ASSERT_TRUE(clip.restore_all(*saved).ok());
  EXPECT_TRUE(clip.owns());
  EXPECT_EQ(this->side.another_program_reads(Selection::Clipboard), "theirs 的");
  auto again = clip.save_all();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->text(), "theirs 的");
  image = find_target(*again, "image/png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->data, png);
}

TYPED_TEST_P(ClipboardContract, ASelectionNobodyOwnsReadsAsNoTextAndSavesNothing) {
  platform::Clipboard& clip = this->side.clipboard();
  this->side.another_program_copies({{"UTF8_STRING", bytes_of("about to go")}}, Selection::Clipboard);
  this->side.nobody_owns(Selection::Clipboard);
  EXPECT_FALSE(clip.owns());
  auto read = clip.read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, std::nullopt);
  auto saved = clip.save_all();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->empty());
}

// A hook that passes every key on, run on a thread of its own until stopped: what a key
// side runs to have its key state watched as while the program's hook runs.
class PassingHook {
 public:
  PassingHook() = default;
  PassingHook(const PassingHook&) = delete;
  PassingHook& operator=(const PassingHook&) = delete;
  ~PassingHook() { stop(); }

  // Installs the hook on `backend` and runs it; the install's error, empty when it runs.
  std::string start(platform::KeyboardBackend& backend) {
    auto installed = backend.install([] { return platform::WithheldKeys{}; });
    if (!installed.ok()) return installed.error();
    hook_ = std::move(*installed);
    thread_ = std::thread([this] { hook_->run([](const platform::KeyMessage&) { return platform::KeyVerdict::PassOn; }); });
    return {};
  }
  void stop() {
    if (!hook_) return;
    hook_->post_quit();
    thread_.join();
    hook_.reset();
  }
  bool running() const { return hook_ != nullptr; }

 private:
  std::unique_ptr<platform::KeyboardHook> hook_;
  std::thread thread_;
};

// The primary selection names its owner's window, ours included.
TYPED_TEST_P(ClipboardContract, ThePrimarySelectionNamesItsOwnerAndItsText) {
  platform::Clipboard& clip = this->side.clipboard();
  ASSERT_TRUE(clip.write_text("selected words", Selection::Primary).ok());
  EXPECT_TRUE(clip.owns(Selection::Primary));
  platform::PrimarySelection p = clip.primary_selection();
  EXPECT_EQ(p.text, "selected words");
  EXPECT_NE(p.owner, 0u) << "we own it";
  EXPECT_EQ(this->side.another_program_reads(Selection::Primary), "selected words");

  this->side.another_program_copies({{"UTF8_STRING", bytes_of("their selection")}}, Selection::Primary);
  EXPECT_TRUE(eventually([&] { return !clip.owns(Selection::Primary); }));
  p = clip.primary_selection();
  EXPECT_EQ(p.text, "their selection");
  EXPECT_NE(p.owner, 0u);
  this->side.nobody_owns(Selection::Primary);
  p = clip.primary_selection();
  EXPECT_EQ(p.owner, 0u);
  EXPECT_EQ(p.text, std::nullopt);
}

REGISTER_TYPED_TEST_SUITE_P(ClipboardContract, TextWeWriteIsOursReadBackAndServedToOtherPrograms,
                            AnotherProgramsCopyEndsOursAndIsSavedWholeAndPutBack,
                            ASelectionNobodyOwnsReadsAsNoTextAndSavesNothing,
                            ThePrimarySelectionNamesItsOwnerAndItsText);

// ---- WindowSystem -------------------------------------------------------------------
// A Side has:
//   platform::WindowSystem& windows();
//   // A top-level window of another program, shown; its id. `names_process`: whether it
//   // names its process (_NET_WM_PID).
//   platform::WindowId open_window(const std::string& title, platform::WindowClass cls, bool names_process);
//   void close_window(platform::WindowId id);
//   std::uint32_t window_process();      // the process the windows it opens belong to
//   std::string window_process_name();   // that process's executable name
template <class Side>
class WindowSystemContract : public ::testing::Test {
 protected:
  Side side;
};
TYPED_TEST_SUITE_P(WindowSystemContract);

TYPED_TEST_P(WindowSystemContract, AWindowTellsItsTitleProcessAndClassUntilItCloses) {
  platform::WindowSystem& w = this->side.windows();
  const platform::WindowClass cls{"contractwin", "ContractWin"};
  const platform::WindowId id = this->side.open_window("合同 Contract window", cls, true);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(w.window_exists(id));
  const platform::WindowDetails d = w.window_details(id);
  EXPECT_EQ(d.title, "合同 Contract window");
  EXPECT_EQ(d.pid, this->side.window_process());
  EXPECT_EQ(d.process_name, this->side.window_process_name());
  EXPECT_EQ(d.kind, platform::WindowKind::Normal);
  EXPECT_EQ(w.window_pid(id), this->side.window_process());
  EXPECT_EQ(w.window_class(id), cls);
  EXPECT_EQ(w.window_program(id), (platform::WindowProgram{this->side.window_process_name(), cls}));

  this->side.close_window(id);
  EXPECT_FALSE(w.window_exists(id));
  EXPECT_EQ(w.window_details(id), platform::WindowDetails{});
  EXPECT_EQ(w.window_class(id), platform::WindowClass{});
  EXPECT_EQ(w.window_program(id), platform::WindowProgram{});
  EXPECT_EQ(w.window_pid(id), 0u);
  EXPECT_FALSE(w.set_foreground(id));
}

// A window that names no process goes by its class instance.
TYPED_TEST_P(WindowSystemContract, AWindowThatNamesNoProcessGoesByItsClassInstance) {
  platform::WindowSystem& w = this->side.windows();
  const platform::WindowClass cls{"barewin", "BareWin"};
  const platform::WindowId id = this->side.open_window("Legacy title", cls, false);
  ASSERT_NE(id, 0u);
  const platform::WindowDetails d = w.window_details(id);
  EXPECT_EQ(d.pid, 0u);
  EXPECT_EQ(d.process_name, "barewin");
  EXPECT_EQ(d.title, "Legacy title");
  EXPECT_EQ(w.window_program(id), (platform::WindowProgram{"barewin", cls}));
  this->side.close_window(id);
}

TYPED_TEST_P(WindowSystemContract, AWindowAskedToTheFrontBecomesTheForegroundWindow) {
  platform::WindowSystem& w = this->side.windows();
  const platform::WindowId first = this->side.open_window("First", {"first", "First"}, true);
  const platform::WindowId second = this->side.open_window("Second", {"second", "Second"}, true);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  for (platform::WindowId id : {first, second, first}) {
    EXPECT_TRUE(w.set_foreground(id));
    EXPECT_TRUE(eventually([&] { return w.foreground_window() == id; })) << id;
  }
  EXPECT_FALSE(w.set_foreground(0));
  this->side.close_window(first);
  this->side.close_window(second);
}

REGISTER_TYPED_TEST_SUITE_P(WindowSystemContract, AWindowTellsItsTitleProcessAndClassUntilItCloses,
                            AWindowThatNamesNoProcessGoesByItsClassInstance,
                            AWindowAskedToTheFrontBecomesTheForegroundWindow);

// ---- KeyState -----------------------------------------------------------------------
// A Side has:
//   std::unique_ptr<platform::KeyState> open_key_state();
//   void user_presses(std::uint32_t vk, bool down);  // waits until the desktop has it
//   void start_hook();  // a hook of the same backend runs (passing every key on)
//   void stop_hook();
template <class Side>
class KeyStateContract : public ::testing::Test {
 protected:
  Side side;
};
TYPED_TEST_SUITE_P(KeyStateContract);

constexpr std::uint32_t kVkA = 0x41;
constexpr std::uint32_t kVkB = 0x42;
constexpr std::uint32_t kVkRightAlt = 0xA5;

TYPED_TEST_P(KeyStateContract, AKeyReadsDownWhileHeldAndUpOnceLetGo) {
  auto keys = this->side.open_key_state();
  EXPECT_FALSE(keys->is_down(kVkA));
  this->side.user_presses(kVkA, true);
  EXPECT_TRUE(eventually([&] { return keys->is_down(kVkA); }));
  EXPECT_FALSE(keys->is_down(kVkB));
  this->side.user_presses(kVkA, false);
  EXPECT_TRUE(eventually([&] { return !keys->is_down(kVkA); }));
}

// Changes are told to a watch only while a hook runs (without one, the state is asked of
// the desktop at each read); the hook's start and end are told too.
TYPED_TEST_P(KeyStateContract, AWatchIsToldOfItsKeysChangesWhileAHookRuns) {
  auto keys = this->side.open_key_state();
  util::Wakeup wake;
  keys->watch({kVkA, kVkRightAlt}, &wake);
  EXPECT_FALSE(keys->signals_changes());
  std::uint64_t seen = wake.count();
  this->side.start_hook();
  EXPECT_TRUE(eventually([&] { return keys->signals_changes(); }));
  EXPECT_NE(wake.count(), seen) << "the hook's start is not told";

  seen = wake.count();
  this->side.user_presses(kVkA, true);
  EXPECT_TRUE(eventually([&] { return wake.count() != seen; })) << "a watched key's press is not told";
  EXPECT_TRUE(keys->is_down(kVkA));
  seen = wake.count();
  this->side.user_presses(kVkA, false);
  EXPECT_TRUE(eventually([&] { return wake.count() != seen; })) << "a watched key's release is not told";
  EXPECT_FALSE(keys->is_down(kVkA));

  this->side.stop_hook();
  EXPECT_FALSE(keys->signals_changes());
  keys->watch({}, nullptr);
}

REGISTER_TYPED_TEST_SUITE_P(KeyStateContract, AKeyReadsDownWhileHeldAndUpOnceLetGo,
                            AWatchIsToldOfItsKeysChangesWhileAHookRuns);

// ---- Shell --------------------------------------------------------------------------
// A Side has:
//   platform::Shell& shell();   // made on this thread, which is its main thread
//   // Runs the main thread's queued calls until `done` holds (bounded).
//   bool run_main_until(const std::function<bool()>& done);
template <class Side>
class ShellContract : public ::testing::Test {
 protected:
  Side side;
};
TYPED_TEST_SUITE_P(ShellContract);

TYPED_TEST_P(ShellContract, OnlyTheThreadThatMadeTheShellIsItsMainThread) {
  platform::Shell& shell = this->side.shell();
  EXPECT_TRUE(shell.on_main_thread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = shell.on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TYPED_TEST_P(ShellContract, CallsQueuedFromAnotherThreadRunOnTheMainThreadInTheirOrder) {
  platform::Shell& shell = this->side.shell();
  std::mutex mu;
  std::vector<std::pair<int, bool>> ran;  // each call's number and whether it ran on the main thread
  std::thread([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(shell.run_on_main([&, i] {
        std::lock_guard l(mu);
        ran.emplace_back(i, shell.on_main_thread());
      }));
    }
  }).join();
  EXPECT_TRUE(this->side.run_main_until([&] {
    std::lock_guard l(mu);
    return ran.size() == 3;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(ran, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}}));
}

TYPED_TEST_P(ShellContract, AWindowThatDoesNotExistIsNotFound) {
  platform::Shell& shell = this->side.shell();
  EXPECT_FALSE(shell.has_window("no-such-window"));
  EXPECT_FALSE(shell.is_visible("no-such-window"));
  EXPECT_EQ(shell.native_window("no-such-window"), std::nullopt);
  auto shown = shell.show("no-such-window");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "window not found");
  auto hidden = shell.hide("no-such-window");
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), "window not found");
  auto at = shell.outer_position("no-such-window");
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error(), "window not found");
}

TYPED_TEST_P(ShellContract, ThePrimaryMonitorIsOneOfTheMonitors) {
  platform::Shell& shell = this->side.shell();
  auto all = shell.monitors();
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_FALSE(all->empty());
  auto primary = shell.primary_monitor();
  ASSERT_TRUE(primary.has_value());
  EXPECT_NE(std::find(all->begin(), all->end(), *primary), all->end());
  for (const platform::Monitor& m : *all) {
    EXPECT_GT(m.width, 0);
    EXPECT_GT(m.height, 0);
    EXPECT_GT(m.scale_factor, 0.0);
  }
}

REGISTER_TYPED_TEST_SUITE_P(ShellContract, OnlyTheThreadThatMadeTheShellIsItsMainThread,
                            CallsQueuedFromAnotherThreadRunOnTheMainThreadInTheirOrder,
                            AWindowThatDoesNotExistIsNotFound, ThePrimaryMonitorIsOneOfTheMonitors);

// ---- DataProtection -----------------------------------------------------------------
// A Side has:
//   platform::DataProtection& protection();
template <class Side>
class DataProtectionContract : public ::testing::Test {
 protected:
  Side side;
};
TYPED_TEST_SUITE_P(DataProtectionContract);

// The bytes a stored session can hold, each sealed and opened again whole.
inline std::vector<std::string> plain_texts() {
  std::string binary("\0\x01\xff\xfe tokens\0", 12);
  return {"", "{\"access_token\":\"at-1\",\"refresh_token\":\"rt-1\"}", binary, "令牌 ünïcode",
          std::string(100 * 1024, 'x')};
}

TYPED_TEST_P(DataProtectionContract, WhatIsSealedOpensWholeAndNeverShowsInTheSealedForm) {
  platform::DataProtection& p = this->side.protection();
  for (const std::string& plain : plain_texts()) {
    SCOPED_TRACE(plain.substr(0, 40));
    auto sealed = p.seal(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_NE(*sealed, plain);
    if (plain.size() >= 8) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    const platform::Unsealed opened = p.unseal(*sealed);
    EXPECT_EQ(opened.kind, platform::Unsealed::Kind::Opened) << opened.data;
    EXPECT_EQ(opened.data, plain);
  }
}

// What an older version stored in the clear comes back as it is, marked so.
TYPED_TEST_P(DataProtectionContract, BytesWithoutASealComeBackUnchanged) {
  platform::DataProtection& p = this->side.protection();
  for (const std::string& plain : plain_texts()) {
    const platform::Unsealed opened = p.unseal(plain);
    EXPECT_EQ(opened.kind, platform::Unsealed::Kind::NotSealed);
    EXPECT_EQ(opened.data, plain);
  }
}

// A sealed form changed in one byte anywhere past its start, or cut short, is refused, and
// the reason holds nothing of the content.
TYPED_TEST_P(DataProtectionContract, AnAlteredOrCutSealIsRefusedWithoutItsContent) {
  platform::DataProtection& p = this->side.protection();
  const std::string plain = "refresh-token-secret-0123456789";
  auto sealed = p.seal(plain);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  std::vector<std::pair<std::string, std::string>> broken;
  for (std::size_t at : {sealed->size() / 2, sealed->size() - 1}) {
    std::string flipped = *sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    broken.push_back({"byte " + std::to_string(at) + " changed", flipped});
  }
  broken.push_back({"the last byte cut", sealed->substr(0, sealed->size() - 1)});
  broken.push_back({"cut in half", sealed->substr(0, sealed->size() / 2)});
  for (const auto& [what, bytes] : broken) {
    const platform::Unsealed opened = p.unseal(bytes);
    EXPECT_EQ(opened.kind, platform::Unsealed::Kind::Rejected) << what;
    EXPECT_EQ(opened.data.find("secret"), std::string::npos) << what << ": " << opened.data;
  }
}

REGISTER_TYPED_TEST_SUITE_P(DataProtectionContract, WhatIsSealedOpensWholeAndNeverShowsInTheSealedForm,
                            BytesWithoutASealComeBackUnchanged, AnAlteredOrCutSealIsRefusedWithoutItsContent);

// ---- InputSimulator -----------------------------------------------------------------
// A Side has:
//   platform::InputSimulator& input();
template <class Side>
class InputSimulatorContract : public ::testing::Test {
 protected:
  Side side;
};
TYPED_TEST_SUITE_P(InputSimulatorContract);

constexpr std::uint16_t kVkLeftShift = 0xA0;

// A key the simulator presses reads down until it lets it go; a tap leaves it up.
TYPED_TEST_P(InputSimulatorContract, AKeyItPressesReadsDownUntilItLetsGo) {
  platform::InputSimulator& in = this->side.input();
  EXPECT_FALSE(in.is_key_down(kVkLeftShift));
  ASSERT_TRUE(in.key(kVkLeftShift, true).ok());
  EXPECT_TRUE(eventually([&] { return in.is_key_down(kVkLeftShift); }));
  ASSERT_TRUE(in.key(kVkLeftShift, false).ok());
  EXPECT_TRUE(eventually([&] { return !in.is_key_down(kVkLeftShift); }));
  ASSERT_TRUE(in.tap(kVkLeftShift, std::chrono::milliseconds(5)).ok());
  EXPECT_TRUE(eventually([&] { return !in.is_key_down(kVkLeftShift); }));
}

REGISTER_TYPED_TEST_SUITE_P(InputSimulatorContract, AKeyItPressesReadsDownUntilItLetsGo);

// ---- Accessibility ------------------------------------------------------------------
// A Side has:
//   platform::Accessibility& accessibility();
//   // A text field of an application focused, holding `text` with [from, to) selected
//   // (in characters); the application's process.
//   std::uint32_t focused_field(const std::string& text, int from, int to);
template <class Side>
class AccessibilityContract : public ::testing::Test {
 protected:
  Side side;
};
TYPED_TEST_SUITE_P(AccessibilityContract);

// The focused field is an Edit with a text pattern whose offsets count characters, not
// bytes: its text, a range of it and its selection read alike.
TYPED_TEST_P(AccessibilityContract, TheFocusedFieldReadsItsTextAndSelectionInCharacters) {
  const std::string text = "你好世界，再见 ok";
  const std::uint32_t pid = this->side.focused_field(text, 2, 4);
  platform::Accessibility& a11y = this->side.accessibility();
  ASSERT_TRUE(a11y.init().ok());
  std::unique_ptr<platform::AccessibleElement> field;
  std::optional<std::vector<platform::TextSpan>> selected;
  // The application tells the accessibility bus of the focus and the selection in its
  // own time.
  EXPECT_TRUE(eventually([&] {
    auto e = a11y.focused_element(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!e) return false;
    field = std::move(*e);
    selected = field->selections();
    return selected && *selected == std::vector<platform::TextSpan>{{2, 4}};
  })) << (selected ? std::to_string(selected->size()) + " selections" : "no selections");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->control_type(), platform::control_type::kEdit);
  EXPECT_FALSE(field->is_password());
  ASSERT_TRUE(field->has_text_pattern());
  EXPECT_EQ(field->character_count(), 10);
  EXPECT_EQ(field->text(0, 10), text);
  EXPECT_EQ(field->text(2, 4), "世界");
}

REGISTER_TYPED_TEST_SUITE_P(AccessibilityContract, TheFocusedFieldReadsItsTextAndSelectionInCharacters);

}  // namespace quilnex::testing::contract
