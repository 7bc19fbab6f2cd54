// The key events the program itself simulates (its paste and copy keystrokes), so the
// keyboard hook can tell them from the user's keys. On X11 the hook reads every key from
// its own connection, so it may see a simulated key only after the simulation has ended,
// when no flag tells it any more whose key it is.
#pragma once

#include <chrono>
#include <cstdint>

namespace quilnex::platform::simulated_keys {

using Instant = std::chrono::steady_clock::time_point;

// How long a noted event waits for the hook to see it.
inline constexpr std::chrono::seconds kKeepFor{2};

// Notes a key event (virtual key as the hook reports it) about to be simulated.
void note(std::uint32_t vk, bool down, Instant now);
// Whether a synthetic key event the hook sees is the oldest noted one of that key and
// direction within kKeepFor; takes it, so each noted event matches once.
bool take(std::uint32_t vk, bool down, Instant now);
// Forgets every noted event.
void clear();

// A chord the program is typing (its paste or copy keystroke), from the moment it looks at
// the held modifiers until its last key is up. A key the keyboard hook types again while
// one is in progress would merge into it (a right Alt passed on between Control and V makes
// Control+Alt+V, which pastes nothing): the hook waits for the chord's end first.
class ChordInProgress {
 public:
  ChordInProgress();
  ~ChordInProgress();
  ChordInProgress(const ChordInProgress&) = delete;
  ChordInProgress& operator=(const ChordInProgress&) = delete;
};

// Longest a key typed again waits for a chord in progress: a chord takes about 150 ms, far
// longer only on a starved machine, when the key goes out regardless.
inline constexpr std::chrono::milliseconds kChordWaitBound{1000};

// Waits until no chord is in progress, at most `bound`; whether none is.
bool wait_no_chord(std::chrono::milliseconds bound = kChordWaitBound);

}  // namespace quilnex::platform::simulated_keys
