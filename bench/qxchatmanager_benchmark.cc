// Inbound batch handling of the chat manager: translation, private-command filter and
// per-conversation grouping of synced batches. No listener is reached: the manager has
// no callback thread here, so delivery is left out of the measure.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "protocol/generated/messagebody.pb.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/message.h"
#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};

}  // namespace

// Counts heap allocations while a measured batch runs. g++ flags the replaced pair as
// mismatched even though both sides use malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using quorvix::QXChatManager;
using quorvix::QXConfigManager;
using quorvix::QXDatabase;
using quorvix::QXPathUtil;
namespace pb = quorvix::pb;

// One synced chat unit from "u<n>" to "me": a text, or a private command with two parameters.
pb::Meta unit(int n, bool isCommand) {
  pb::MessageBody body;
  body.set_type(pb::MessageBody::CHAT);
  body.mutable_from()->set_name("u" + std::to_string(n % 7));
  body.mutable_to()->set_name("me");
  pb::MessageBody::Content* content = body.add_contents();
  if (isCommand) {
    content->set_type(pb::MessageBody_Content::COMMAND);
    content->set_action("qx_custom_notification");
    for (const char* key : {"title", "content"}) {
      pb::KeyValue* kv = content->add_params();
      kv->set_key(key);
      kv->set_type(pb::KeyValue::STRING);
      kv->set_string_value("some text");
    }
  } else {
    content->set_type(pb::MessageBody_Content::TEXT);
    content->set_text("hello, how are you today?");
  }
  pb::KeyValue* ext = body.add_ext();
  ext->set_key("qx_notification");
  ext->set_type(pb::KeyValue::STRING);
  ext->set_string_value("{\"title\":\"t\"}");
  pb::Meta meta;
  meta.set_id(1000 + n);
  meta.set_ns(pb::Meta::CHAT);
  *meta.mutable_from() = body.from();
  *meta.mutable_to() = body.to();
  meta.set_timestamp(1700000000000ull + n);
  meta.set_meta("{\"is_online\":1}");
  meta.set_payload(body.SerializeAsString());
  return meta;
}

// state.range(0): batch size; state.range(1): commands per 100 messages.
void BM_HandleMessageList(benchmark::State& state) {
  quorvix::QXLog::getInstance(0).setLogLevel(2);
  const int size = static_cast<int>(state.range(0));
  const int percent = static_cast<int>(state.range(1));
  auto options = std::make_shared<quorvix::QXChatConfigs>("", "/tmp", "org#app", 1);
  auto paths = std::make_shared<QXPathUtil>("/tmp", "", "");
  auto database = std::make_shared<QXDatabase>(paths);
  auto config = std::make_shared<QXConfigManager>(database, paths, nullptr);
  config->init(options);
  config->editLoginInfo([](QXConfigManager::LoginInfo& info) { info.mUserName = "me"; });
  QXChatManager chat(config, nullptr, database);

  std::vector<std::unique_ptr<quorvix::protocol::Message>> owned;
  std::vector<quorvix::protocol::Message*> batch;
  for (int i = 0; i < size; ++i) {
    const bool isCommand = (i * percent) / 100 != ((i + 1) * percent) / 100;
    owned.push_back(std::make_unique<quorvix::protocol::Message>(unit(i, isCommand)));
    batch.push_back(owned.back().get());
  }

  uint64_t allocations = 0;
  for (auto _ : state) {
    gAllocations = 0;
    gCounting = true;
    chat.handleMessageList(batch, false, "");
    gCounting = false;
    allocations += gAllocations.load();
  }
  state.SetItemsProcessed(state.iterations() * size);
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * size));
}
BENCHMARK(BM_HandleMessageList)
    ->ArgNames({"batch", "cmd_pct"})
    ->ArgsProduct({{1, 16, 128}, {0, 100, 10}});

}  // namespace

BENCHMARK_MAIN();
