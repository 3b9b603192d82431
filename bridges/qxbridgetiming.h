#pragma once

#include <atomic>

namespace quorvix {

// Every period of the engine bridges, in ms, and one scale over them all (1 in a product; tests shrink it).
struct QXBridgeTiming {
    static constexpr int kConfRequestTimeoutMs = 5000;
    static constexpr int kDomainLookupWaitMs = 2000;
    static constexpr int kArgusReconnectMs = 10000;
    static constexpr int kReportResendMs = 30000;

    static std::atomic<double>& scale() {
        static std::atomic<double> value{1.0};
        return value;
    }
    // A period on the current scale, at least 1 ms.
    static int scaled(int ms) {
        int value = static_cast<int>(ms * scale().load());
        return value > 0 ? value : 1;
    }
};

}  // namespace quorvix
