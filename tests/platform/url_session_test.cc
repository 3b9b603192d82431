#include "platform/url_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "testing/rest_test_server.h"

namespace plat {
namespace {

using quorvix::testing::RestTestServer;
using Counts = std::vector<std::pair<int64_t, int64_t>>;

// A task runs from the moment it is made, so its caller may add an observer only after the
// transfer ended: the observer still hears where the counter stands.
TEST(URLSessionTaskTest, AnObserverAddedAfterTheTransferEndedHearsTheFinalCount) {
  RestTestServer server;
  ASSERT_TRUE(server.start());
  const std::string body(50000, 'a');
  server.enqueue("/files/a.bin", 200, body);
  server.enqueue("/quorvix/logger/chatfiles", 200, "{}");
  auto session = URLSession::create(URLSessionConfiguration{});

  struct Case {
    const char* name;
    URLRequest request;
    bool download;
    bool observeSent;
  };
  URLRequest get;
  get.url = server.baseUrl() + "/files/a.bin";
  URLRequest post;
  post.url = server.baseUrl() + "/quorvix/logger/chatfiles";
  post.method = "POST";
  post.headers = {{"Content-Type", "application/octet-stream"}};
  post.body = body;
  const Case cases[] = {{"download", get, true, false}, {"upload", post, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<long> ended;
    auto completion = [&ended](const URLResult& result) { ended.set_value(result.status); };
    auto task = c.download ? session->downloadTask(c.request, completion) : session->dataTask(c.request, completion);
    auto status = ended.get_future();
    ASSERT_EQ(std::future_status::ready, status.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(200, status.get());
    Counts heard;
    auto record = [&heard](int64_t expected, int64_t now) { heard.emplace_back(expected, now); };
    if (c.observeSent) {
      task->observeSent(record);
    } else {
      task->observeReceived(record);
    }
    EXPECT_EQ((Counts{{50000, 50000}}), heard);
    task->removeObservers();
  }
}

}  // namespace
}  // namespace plat
