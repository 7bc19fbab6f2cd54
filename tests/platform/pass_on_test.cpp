// What becomes of the presses the X11 hook's grab took, by what the hook knows of them, on
// the X server's clock as the test sets it.
#include "platform/linux/pass_on.h"

#include <X11/extensions/XI2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilnex::platform::x11 {
namespace {

constexpr unsigned kTrigger = 108, kCommand = 133, kLetter = 38, kLetter2 = 39, kCapsLock = 66, kShift = 50;
// The values are the X11 core modifier bits for Lock (2) and Shift (1), which is why an expected
// lock change prints as 2=0 or 2=2.
constexpr unsigned kLockMask = 1u << 1, kShiftMask = 1u;

// A letter the procedure let through, its raw press known, the key up again.
TakenPress letter(std::uint32_t time, unsigned keycode = kLetter) {
  // Fields not set here keep their defaults, and the cases rely on those meaning a key that is up
  // and not grabbed, with the focus unmoved and the lock off.
  TakenPress p;
  p.keycode = keycode;
  p.time = time;
  p.delivered = true;
  return p;
}
// A press of a grabbed key that the procedure withheld (the trigger, still held).
TakenPress withheld(std::uint32_t time, unsigned keycode = kTrigger) {
  // Building on letter() keeps `delivered` true, so the raw press counts as known; repeat() is
  // what takes that away.
  TakenPress p = letter(time, keycode);
  p.grabbed = true;
  p.withheld = true;
  p.down = true;
  return p;
}
// The server's auto-repeat of `p`'s key, held by a press withheld at `since`.
TakenPress repeat(TakenPress p, std::uint32_t since) {
  // Without a raw press of its own, this press is explained only by the withheld one at `since`.
  // The cases accept it if that press came first and the key was not let go in between: with since
  // 100 and a repeat at 800, a release at 900 leaves it withheld, and one at 700 makes it a drop.
  p.delivered = false;
  p.withheld_press = since;
  return p;
}
template <class F>
TakenPress with(TakenPress p, F change) {
  // `p` is a copy, so the press passed in stays unchanged. Nested calls apply from the inside out,
  // and an outer change can overwrite an inner one.
  change(p);
  return p;
}

struct Expect {
  PassOn what;
  bool counted = false;
  Release release = Release::Stays;
  std::optional<LockChange> lock = std::nullopt;
};

// The test compares decisions as this text, so that a failure reads in words. A field added to
// PressDecision goes unchecked until it is printed here.
std::string show(const PressDecision& d) {
  const char* what = d.what == PassOn::Type ? "type" : d.what == PassOn::Withhold ? "withhold" : "drop";
  std::string s = what;
  if (d.counted) s += " counted";
  if (d.release == Release::LetGo) s += " let-go";
  if (d.lock) {
    // A dropped Caps Lock press that found the lock off reads "drop counted lock 2=0 now": the
    // bits concerned, the value they get, and whether it is set at once.
    s += " lock " + std::to_string(d.lock->mods) + "=" + std::to_string(d.lock->locked) + (d.lock->now ? " now" : "");
  }
  return s;
}
std::string show(const Expect& e) {
  // The braces fill PressDecision by position, so its field order matters here.
  return show(PressDecision{e.what, e.counted, e.release, e.lock});
}

// One call of decide_pass_on: the server's time in milliseconds at that call, and one expectation
// for each press in the same order.
struct Batch {
  std::uint32_t server_now;
  std::vector<TakenPress> presses;
  std::vector<Expect> expect;
};
// The batches run in order on one HoldState, so a later batch sees a hold that an earlier one
// broke. The releases are in place before the first batch, whatever their times.
struct Case {
  const char* name;
  std::vector<Batch> batches;
  // Releases the hook delivered: key, time.
  std::vector<std::pair<unsigned, std::uint32_t>> releases = {};
};

constexpr auto kType = PassOn::Type;
constexpr auto kDrop = PassOn::Drop;
constexpr auto kWithhold = PassOn::Withhold;

TEST(PassOnDecision, EachTakenPressIsWithheldTypedOrDroppedByWhatTheHookKnows) {
  const auto down = [](TakenPress& p) { p.down = true; };
  const auto shift = [](TakenPress& p) {
    p.keycode = kShift;
    p.action = {KeyRole::Modifier, kShiftMask};
  };
  const auto caps = [](TakenPress& p) {
    p.keycode = kCapsLock;
    p.action = {KeyRole::Lock, kLockMask};
  };
  // The age bound is 400 ms: at 1000 a press from 600 is exactly 400 old and typed, while one from
  // 599 is dropped. Ages are taken modulo 2^32: 0xFFFFFF00 lies 256 before the wrap, so it is 356
  // old at 100 and 556 old at 300. Within a hold, one stale letter breaks the rest: the letter
  // from 100 is 900 old, so the one from 900 is dropped too, though it is only 100 old.
  const Case cases[] = {
      {"fresh", {{1000, {letter(700)}, {{kType}}}}},
      {"at the bound", {{1000, {letter(600)}, {{kType}}}}},
      {"stale", {{1000, {letter(599)}, {{kDrop, true}}}}},
      {"fresh across the clock's wrap", {{100, {letter(0xFFFFFF00u)}, {{kType}}}}},
      {"stale across the clock's wrap", {{300, {letter(0xFFFFFF00u)}, {{kDrop, true}}}}},
      {"the focus moved", {{1000, {with(letter(900), [](TakenPress& p) { p.same_focus = false; })}, {{kDrop, true}}}}},
      {"overtaken", {{1000, {with(letter(900), [](TakenPress& p) { p.overtaken = true; })}, {{kDrop, true}}}}},
      {"lost from the ring", {{1000, {with(letter(900), [](TakenPress& p) { p.delivered = false; })}, {{kDrop, true}}}}},
      {"withheld, however old", {{1000, {withheld(10)}, {{kWithhold}}}}},
      {"withheld, the focus moved", {{1000, {with(withheld(900), [](TakenPress& p) { p.same_focus = false; })}, {{kWithhold}}}}},
      {"a key not grabbed is typed whatever the answer",
       {{1000, {with(withheld(900), [](TakenPress& p) { p.grabbed = false; })}, {{kType}}}}},
      {"a grabbed key passed on", {{1000, {with(withheld(900), [](TakenPress& p) { p.withheld = false; })}, {{kType}}}}},
      // A withheld Alt, Ctrl, Shift or Super held down is let go for the server.
      {"withheld modifier held", {{1000, {with(withheld(900, kShift), shift)}, {{kWithhold, false, Release::LetGo}}}}},
      {"withheld modifier up already",
       {{1000, {with(with(withheld(900, kShift), shift), [](TakenPress& p) { p.down = false; })}, {{kWithhold}}}}},
      // A grabbed modifier dropped while held is let go too; one not grabbed stays the user's.
      {"dropped grabbed modifier held",
       {{1000,
         {with(with(with(withheld(10, kShift), shift), [](TakenPress& p) { p.withheld = false; }), down)},
         {{kDrop, true, Release::LetGo}}}}},
      {"dropped modifier not grabbed", {{1000, {with(with(letter(10), shift), down)}, {{kDrop, true}}}}},
      // The server switches a lock at the press, before the grab takes it.
      {"dropped lock key, the lock was off",
       {{1000, {with(letter(10), caps)}, {{kDrop, true, Release::Stays, LockChange{kLockMask, 0, true}}}}}},
      {"dropped lock key, the lock was on",
       {{1000,
         {with(with(letter(10), caps), [](TakenPress& p) { p.state = kLockMask; })},
         {{kDrop, true, Release::Stays, LockChange{kLockMask, kLockMask, true}}}}}},
      {"withheld lock key (the trigger)",
       {{1000, {with(withheld(900, kCapsLock), caps)}, {{kWithhold, false, Release::Stays, LockChange{kLockMask, 0, true}}}}}},
      {"lock key typed again switches it once",
       {{1000, {with(letter(900), caps)}, {{kType, false, Release::Stays, LockChange{kLockMask, kLockMask, false}}}}}},
      // The server's auto-repeat of the withheld trigger has no raw press: withheld, no drop.
      {"auto-repeat of a withheld key", {{1000, {withheld(100), repeat(withheld(800), 100)}, {{kWithhold}, {kWithhold}}}}},
      {"auto-repeat of a withheld key let go since", {{1000, {withheld(100), repeat(withheld(800), 100)}, {{kWithhold}, {kWithhold}}}},
       {{kTrigger, 900}}},
      {"a press without a raw event after the withheld key was let go",
       {{1000, {repeat(withheld(800), 100)}, {{kDrop, true}}}}, {{kTrigger, 700}}},
      {"a press without a raw event before the withheld press", {{1000, {repeat(withheld(800), 900)}, {{kDrop, true}}}}},
      {"auto-repeat of a withheld modifier is let go once",
       {{1000,
         {with(withheld(100, kShift), shift), with(repeat(withheld(800, kShift), 100), shift)},
         {{kWithhold, false, Release::LetGo}, {kWithhold}}}}},
      // A hold is typed whole or not at all.
      {"a stall across the bound drops the whole hold",
       {{1000, {withheld(0), letter(100), letter(900, kLetter2), letter(950)}, {{kWithhold}, {kDrop, true}, {kDrop, true}, {kDrop, true}}}}},
      {"the rest of the hold comes in a later batch",
       {{1000, {withheld(0), letter(100)}, {{kWithhold}, {kDrop, true}}}, {2000, {letter(1900)}, {{kDrop, true}}}}},
      {"the command key pressed during the hold stays in it",
       {{1000, {withheld(0), letter(100), withheld(700, kCommand), letter(800)}, {{kWithhold}, {kDrop, true}, {kWithhold}, {kDrop, true}}}}},
      {"the next hold, after the trigger was let go, types",
       {{1000, {withheld(0), letter(100), withheld(700), letter(800)}, {{kWithhold}, {kDrop, true}, {kWithhold}, {kType}}}},
       {{kTrigger, 200}}},
      {"a hold that began before the trigger's last release seen stays broken",
       {{1000, {withheld(300), letter(350), withheld(600, kCommand), letter(900)}, {{kWithhold}, {kDrop, true}, {kWithhold}, {kDrop, true}}}},
       {{kTrigger, 200}}},
      {"a hold whose keys are fresh is typed whole",
       {{1000, {withheld(700), letter(800), letter(900, kLetter2)}, {{kWithhold}, {kType}, {kType}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseTimes released{};
    for (auto [key, at] : c.releases) released[key] = at;
    // Declared outside the batch loop because a hold can outlive a batch: the letter from 1900 is
    // only 100 old at 2000, yet it is dropped because the batch before broke its hold.
    HoldState hold;
    for (const Batch& b : c.batches) {
      const std::vector<PressDecision> got = decide_pass_on(b.presses, {b.server_now, std::chrono::milliseconds(400)}, released, hold);
      // The loop below indexes both vectors, so a size mismatch has to stop here. It ends the
      // whole test, and the cases after it do not run.
      ASSERT_EQ(got.size(), b.expect.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(show(got[i]), show(b.expect[i])) << "press " << i;
    }
  }
}

TEST(PassOnDecision, AKeyboardCountsAsGoneWhenRemovedDisabledOrDetachedFromItsMaster) {
  // The flags are a bit mask, so one value can report several changes. A detach alone means gone,
  // but with an attach beside it the keyboard still has a master.
  const std::pair<int, bool> cases[] = {
      {XIDeviceDisabled, true},
      {XISlaveRemoved | XIDeviceDisabled, true},
      {XIMasterRemoved, true},
      {XISlaveDetached, true},
      {XISlaveDetached | XISlaveAttached, false},  // moved to another master keyboard
      {XISlaveAttached, false},
      {XIDeviceEnabled, false},
      {XISlaveAdded, false},
  };
  for (auto [flags, gone] : cases) EXPECT_EQ(counts_as_gone(flags), gone) << flags;
}

}  // namespace
}  // namespace quilnex::platform::x11
