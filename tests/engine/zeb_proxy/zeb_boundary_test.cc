/*
 * Checks three small pieces with no service running: the chain table looked up by "host:port", the
 * version strings, and the thread that runs posted tasks. Each test builds its own objects, so
 * none relies on state left by another. Table lookups and thread calls are judged by their return
 * codes, 0 or -1, and by what they leave in local variables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/rtc_core/callback_thread.h"
#include "engine/rtc_core/zeb_config_internal.h"
#include "engine/rtc_core/zeb_proxy_types.h"

namespace kelto {
namespace zeb {
namespace {

ZebChainInfo Chain(const char* address, int port, int chain_id, bool fallback) {
  ZebChainInfo chain{};
  strcpy(chain.address, address);
  chain.port = port;
  chain.chain_id = chain_id;
  chain.enable_fallback = fallback;
  return chain;
}

TEST(ZebChainTableTest, KeepsTheFirstChainPerKeyAndReplacesTheWholeTable) {
  ZEBConfigInternal table;
  ZebChainInfo out{};
  EXPECT_EQ(table.GetChainIdByKey("h:443", out), -1);
  EXPECT_TRUE(table.fallback_default());

  // Two entries share the key "h:443" but differ in chain id and fallback flag, so reading back 7
  // and false below shows that the earlier entry won.
  ZebChainInfo first[] = {Chain("h", 443, 7, false), Chain("h", 443, 8, true), Chain("g", 80, 9, true)};
  table.SetOrUpdateChains(first, 3, false);
  ASSERT_EQ(table.GetChainIdByKey("h:443", out), 0);
  EXPECT_EQ(out.chain_id, 7);
  EXPECT_FALSE(out.enable_fallback);
  EXPECT_FALSE(table.fallback_default());
  EXPECT_EQ(table.GetChainIdByKey(nullptr, out), -1);
  EXPECT_EQ(table.GetChainIdByKey("h:80", out), -1);

  // A null array or an empty count changes neither the table nor the default.
  table.SetOrUpdateChains(nullptr, 3, true);
  table.SetOrUpdateChains(first, 0, true);
  EXPECT_FALSE(table.fallback_default());
  EXPECT_EQ(table.GetChainIdByKey("g:80", out), 0);

  ZebChainInfo second[] = {Chain("k", 1, 3, true)};
  // The new table replaces the old one instead of merging with it: "g:80" was found just above and
  // must now be gone.
  table.SetOrUpdateChains(second, 1, true);
  EXPECT_EQ(table.GetChainIdByKey("g:80", out), -1);
  EXPECT_EQ(table.GetChainIdByKey("k:1", out), 0);
  EXPECT_EQ(out.chain_id, 3);
  EXPECT_EQ(ZEBConfigInternal::MakeKey("h", 443), "h:443");
}

TEST(ZebVersionTest, BuildInfoIsOneBufferWithBuildZeroAndTheVersion) {
  EXPECT_STREQ(GetKeltoZebProxyServiceSdkVersion(), "1.1.0");
  const char* first = GetKeltoZebProxyServiceSdkBuildInfo();
  EXPECT_STREQ(first, "build no:0 version:1.1.0");
  // This compares pointers, not text: a second call must hand back the same buffer.
  EXPECT_EQ(GetKeltoZebProxyServiceSdkBuildInfo(), first);
}

TEST(CallbackThreadTest, RunsTasksInOrderOnItsOwnThreadAndDropsThemWhenStopped) {
  CallbackThread thread;
  EXPECT_EQ(thread.PostTask([] {}), -1);
  ASSERT_EQ(thread.Init(), 0);
  std::string order;
  std::thread::id ran_on;
  for (char c : std::string("abc")) {
    EXPECT_EQ(thread.PostTask([&order, &ran_on, c] {
      order.push_back(c);
      ran_on = std::this_thread::get_id();
    }),
              0);
  }
  // Quit runs what is queued before the thread ends.
  thread.Quit();
  // order and ran_on are read without a lock, which relies on Quit having waited for the queued
  // tasks that write them.
  EXPECT_EQ(order, "abc");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(thread.PostTask([] {}), -1);
  ASSERT_EQ(thread.Init(), 0);
  EXPECT_EQ(thread.PostTask([&order] { order.push_back('d'); }), 0);
  thread.Quit();
  EXPECT_EQ(order, "abcd");
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
