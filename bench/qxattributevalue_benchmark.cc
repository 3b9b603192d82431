// Cost of one attribute value's round: construct, read back as int, write as JSON.

#include <benchmark/benchmark.h>

#include <string>

#include "src/only_push/qxattributevalue.h"

namespace {

using quorvix::QXAttributeValue;

// Builds a value of the kind under test, which the benchmark then reads as an int and writes as
// JSON in every iteration. For i = 3 the kinds give 3, 3.25 and "value-3".
QXAttributeValue make(int kind, int i) {
    switch (kind) {
        case 0: return QXAttributeValue(i);
        case 1: return QXAttributeValue(i + 0.25);
        default: return QXAttributeValue(std::string("value-") + std::to_string(i));
    }
}

void BM_AttributeValue(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    rapidjson::StringBuffer buffer;
    int i = 0;
    for (auto _ : state) {
        QXAttributeValue value = make(kind, ++i);
        benchmark::DoNotOptimize(value.value<int>());
        // Clearing keeps the buffer's memory for the next turn. The writer is made anew because a
        // rapidjson writer accepts one root value per document.
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        benchmark::DoNotOptimize(value.write(&writer));
        benchmark::DoNotOptimize(buffer.GetString());
    }
}
// 0: int, 1: double, 2: string.
BENCHMARK(BM_AttributeValue)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
