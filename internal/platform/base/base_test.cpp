#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace dz {
namespace {

TEST(Error, SystemErrorsReadOpPathReason) {
  EXPECT_EQ(sysError("stat", "/x", ENOENT).message(), "stat /x: no such file or directory");
  EXPECT_EQ(sysError("stat", "/x", ENOENT).kind(), ErrorKind::notExist);
  EXPECT_EQ(sysError("open", "/y", EACCES).kind(), ErrorKind::permission);
  Error e = sysError("bind", EADDRINUSE).wrap("listen tcp 127.0.0.1:46173");
  EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:46173: bind: address already in use");
  EXPECT_EQ(e.sysErrno(), EADDRINUSE);
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context child = Context::withCancel(root);
  Context grandchild = Context::withCancel(child);
  EXPECT_FALSE(grandchild.done());
  child.cancel();
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_EQ(grandchild.err()->kind(), ErrorKind::canceled);
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlinePasses) {
  Context c = Context::withTimeout(Context(), std::chrono::milliseconds(20));
  EXPECT_FALSE(c.done());
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ASSERT_TRUE(c.err().has_value());
  EXPECT_EQ(c.err()->message(), "context deadline exceeded");
  EXPECT_EQ(c.err()->kind(), ErrorKind::deadline);
}

}  // namespace
}  // namespace dz
