#include "util/guarded.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quilnex::util {
namespace {

struct Ledger {
  std::vector<int> entries;
};

// Adds `n` entries, failing half-way when `fail` says so: the ledger is left half-changed.
void add_entries(Guarded<Ledger>& ledger, int n, bool fail) {
  auto l = ledger.lock();
  for (int i = 0; i < n; ++i) {
    if (fail && i == n / 2) throw std::runtime_error("disk full");
    l->entries.push_back(i);
  }
}

// A holder fails half-way, then the lock is taken again: the process must end there.
void fail_then_lock(Guarded<Ledger>& ledger) {
  try {
    add_entries(ledger, 4, true);
  } catch (const std::runtime_error&) {
  }
  auto l = ledger.lock();
  // Never reached: the half-changed ledger is not handed out.
  std::_Exit(l->entries.size() == 2 ? 0 : 3);
}

void hook_says_so() {
  const char line[] = "fatal hook ran\n";
  (void)!::write(STDERR_FILENO, line, sizeof line - 1);
}

class GuardedDeath : public ::testing::Test {
 protected:
  // The code under test may have left threads behind in this process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GuardedDeath, ALockTakenAfterAHolderFailedEndsTheProcessAfterTheHook) {
  EXPECT_DEATH(
      {
        set_fatal_hook(hook_says_so);
        Guarded<Ledger> ledger("the ledger");
        fail_then_lock(ledger);
      },
      "fatal hook ran\nlock of the ledger taken after a holder failed");
}

// A name built at run time may be gone, or changed, by the time the value breaks: the
// message still names the value as it was made.
TEST_F(GuardedDeath, TheMessageNamesTheValueEvenWhenTheNameGivenIsGone) {
  EXPECT_DEATH(
      {
        std::string name = "the ledger of account " + std::to_string(42);
        Guarded<Ledger> ledger(name);
        name.assign(name.size(), 'x');
        fail_then_lock(ledger);
      },
      "lock of the ledger of account 42 taken after a holder failed");
}

TEST(Guarded, AHolderThatEndsWellOrCatchesItsOwnFailureLeavesTheValueUsable) {
  Guarded<Ledger> ledger("the ledger");
  add_entries(ledger, 4, false);
  {
    auto l = ledger.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
      l->entries.push_back(99);
    }
  }
  EXPECT_EQ(ledger.lock()->entries, (std::vector<int>{0, 1, 2, 3, 99}));
}

// A lock taken and released while another failure unwinds the stack (in a destructor) is a
// holder that ended well: only a failure that began while it held the lock breaks the value.
TEST(Guarded, ALockHeldWhileAnOlderFailureUnwindsIsNotBrokenByIt) {
  Guarded<Ledger> ledger("the ledger");
  struct WritesOnTheWayOut {
    Guarded<Ledger>& ledger;
    ~WritesOnTheWayOut() { ledger.lock()->entries.push_back(7); }
  };
  try {
    WritesOnTheWayOut w{ledger};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ledger.lock()->entries, (std::vector<int>{7}));
}

}  // namespace
}  // namespace quilnex::util
