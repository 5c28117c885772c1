#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "core/frame/workers.h"
#include "platform/platform.h"

namespace quillory::platform {
namespace {

// A live preview's worker gives way: once installed, workers::give_way puts the calling
// thread at the least priority, and only that thread.
TEST(GiveWay, LowersTheCallingThreadOnly) {
  workers::install_give_way(&give_way);
  int policy = -1, before = -1, other = -1;
  sched_param param{};
  std::thread worker([&] {
    pthread_getschedparam(pthread_self(), &before, &param);
    workers::give_way();
    pthread_getschedparam(pthread_self(), &policy, &param);
  });
  worker.join();
  pthread_getschedparam(pthread_self(), &other, &param);
  workers::install_give_way({});
#if defined(__APPLE__)
  (void)policy;
  (void)before;
  (void)other;
#else
  EXPECT_EQ(before, SCHED_OTHER);
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(other, SCHED_OTHER);
#endif
}

}  // namespace
}  // namespace quillory::platform
