// Message JSON document: encode and decode of a message with one text body and five
// attributes.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "src/message/qxtextmessagebody.h"
#include "src/only_push/qxmessageencoder.h"

namespace {

using quorvix::QXJsonString;
using quorvix::QXMessage;
using quorvix::QXMessageEncoder;

// Both benchmarks use this message, so their times cover the same content: an integer, a
// floating-point number, a boolean, a string and a JSON string beside the text.
std::shared_ptr<QXMessage> sample() {
    auto message = QXMessage::createSendMessage(
        "alice", "bob", std::make_shared<quorvix::QXTextMessageBody>("hello, how are you today?"), QXMessage::SINGLE);
    message->setAttribute("count", 42);
    message->setAttribute("ratio", 0.75);
    message->setAttribute("flag", true);
    // Wrapped in std::string because C++ converts a bare literal's pointer to bool in preference
    // to a class type.
    message->setAttribute("name", std::string("push-title"));
    message->setAttribute("payload", QXJsonString(R"({"k":[1,2,3]})"));
    return message;
}

void BM_EncodeToJson(benchmark::State& state) {
    auto message = sample();
    for (auto _ : state) benchmark::DoNotOptimize(QXMessageEncoder::encodeToJson(*message, false));
}
BENCHMARK(BM_EncodeToJson);

void BM_DecodeFromJson(benchmark::State& state) {
    // Encoded once, outside the timed loop, so the loop measures decoding alone.
    const std::string json = QXMessageEncoder::encodeToJson(*sample(), false);
    for (auto _ : state) benchmark::DoNotOptimize(QXMessageEncoder::decodeFromJson(json, nullptr));
}
BENCHMARK(BM_DecodeFromJson);

}  // namespace

BENCHMARK_MAIN();
