#include "util/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace quilnex::util {
namespace {

// A pipe whose write end a test hands to an owner: the read end tells whether that end was
// closed, whatever number the system gives to descriptors opened meanwhile.
struct Watched {
  Pipe pipe;
  Watched() { EXPECT_TRUE(open_pipe(pipe)); }
  int hand_over() { return pipe.write.release(); }
  bool closed() const {
    pollfd p{pipe.read.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }
};

// Each way a descriptor changes hands closes it exactly once, by its last owner.
TEST(UniqueFd, TheLastOwnerClosesTheDescriptorOnce) {
  Watched w;
  {
    UniqueFd first(w.hand_over());
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from owner holds none
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(third);
    { UniqueFd last(std::move(third)); }
    EXPECT_TRUE(w.closed());
  }

  // Given another, it closes the first; released, it closes nothing.
  Watched a, b;
  int handed = -1;
  {
    UniqueFd owner(a.hand_over());
    const int b_end = b.hand_over();
    owner.reset(b_end);
    EXPECT_TRUE(a.closed());
    EXPECT_FALSE(b.closed());
    handed = owner.release();
    EXPECT_EQ(handed, b_end);
  }
  EXPECT_FALSE(b.closed());
  ::close(handed);
  EXPECT_TRUE(b.closed());
}

// close() says how the close went and leaves nothing for the destructor.
TEST(UniqueFd, CloseReportsItsErrorAndHoldsNoneAfter) {
  Watched w;
  UniqueFd owner(w.hand_over());
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner);
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(owner.close(), 0);  // nothing held: nothing to close

  // A number far past any open descriptor: the kernel's answer comes back.
  UniqueFd none(1 << 24);
  EXPECT_EQ(none.close(), EBADF);
}

TEST(UniqueFd, APipesEndsAreConnectedAndCloseOnExec) {
  Pipe p;
  ASSERT_TRUE(open_pipe(p));
  EXPECT_NE(::fcntl(p.read.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(p.write.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(p.read.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

}  // namespace
}  // namespace quilnex::util
