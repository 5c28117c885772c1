// Quit asks the workers to stop (workers::finish, once per process, hence a binary of its
// own): a writing-model request in flight ends then, not at its 60 s time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/frame/workers.h"
#include "core/text/cleaner.h"
#include "peers.h"

namespace quillory {
namespace {

TEST(CleanerAtQuit, ARequestToASilentModelEndsWhenTheWorkersAreAskedToStop) {
  testing::SilentPeer silent;
  std::promise<std::string> outcome;
  workers::start([&] {
    try {
      (void)cleaner::OllamaBackend(silent.url(), "m").complete("system", "user", 1000);
      outcome.set_value("answered");
    } catch (const std::exception& e) {
      outcome.set_value(std::string("failed: ") + e.what());
    }
  });
  auto answer = outcome.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "still waiting";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(workers::finish(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(answer.get().rfind("failed: ", 0), 0u);
}

}  // namespace
}  // namespace quillory
