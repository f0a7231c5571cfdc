/*
 * Checks that a UniqueFd owns one descriptor: it closes it on leaving scope, gives it up when
 * moved from and closes its old one when assigned over. The tests keep the raw number and ask the
 * kernel about it afterwards.
 */
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <utility>

namespace dorvs {
namespace {

bool isOpen(int fd) {
  // F_GETFD fails on a closed number, but the kernel reuses free numbers, so ask before anything
  // else is opened.
  return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesWhenItGoesOutOfScope) {
  int fd = -1;
  {
    const UniqueFd held(openNull());
    fd = held.get();
    EXPECT_TRUE(held);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFdTest, HandsItsDescriptorOnWhenMovedAndClosesOnce) {
  UniqueFd first(openNull());
  const int fd = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move): a moved-from one holds none
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), fd);

  UniqueFd third(openNull());
  const int replaced = third.get();
  third = std::move(second);
  EXPECT_FALSE(isOpen(replaced));
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(isOpen(fd));

  EXPECT_EQ(third.reset(), 0);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(third.reset(), 0); // nothing is held, nothing is closed again
  EXPECT_EQ(UniqueFd().get(), -1);
}

} // namespace
} // namespace dorvs
