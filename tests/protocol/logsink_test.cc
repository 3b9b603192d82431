/*
 * Exercises how LogSink passes log lines to registered handlers. Each test registers one or more
 * handlers with a minimum level and an area mask, logs through the sink, then compares what the
 * handlers stored. The later tests cover repeated registration, removal, null handlers and
 * handlers that call back into the sink during delivery.
 */
#include "protocol/logsink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvix {
namespace protocol {
namespace {

// One delivered line. Equality covers level, area and text, so comparing vectors checks content
// and order together.
struct Line {
    LogLevel level;
    LogArea area;
    std::string text;
    bool operator==(const Line& o) const {
        return level == o.level && area == o.area && text == o.text;
    }
};

// Stores each delivered line in arrival order and never calls back into the sink.
class RecordingHandler : public LogHandler {
public:
    void handleLog(LogLevel level, LogArea area, const std::string& message) override {
        lines.push_back({level, area, message});
    }
    std::vector<Line> lines;
};

TEST(LogSinkTest, FiltersByMinimumLevelAndAreaMask) {
    LogSink sink;
    RecordingHandler handler;
    sink.registerLogHandler(kLogInfo, kLogAreaConnection, &handler);
    // Debug is below the registered minimum, info equals it and passes, and the last error fails
    // on its area alone. Two of the four lines remain.
    sink.log(kLogDebug, kLogAreaConnection, "d2");
    sink.log(kLogInfo, kLogAreaConnection, "i2");
    sink.log(kLogError, kLogAreaConnection, "e2");
    sink.log(kLogError, kLogAreaClient, "e1");
    std::vector<Line> want = {{kLogInfo, kLogAreaConnection, "i2"},
                              {kLogError, kLogAreaConnection, "e2"}};
    EXPECT_EQ(handler.lines, want);
    // wants gives the same answer as log would act on: level and area must both match.
    EXPECT_TRUE(sink.wants(kLogError, kLogAreaConnection));
    EXPECT_FALSE(sink.wants(kLogDebug, kLogAreaConnection));
    EXPECT_FALSE(sink.wants(kLogError, kLogAreaClient));
}

TEST(LogSinkTest, RegisteringAgainReplacesLevelAndMask) {
    LogSink sink;
    RecordingHandler handler;
    sink.registerLogHandler(kLogError, kLogAreaConnection, &handler);
    // The first registration would reject this debug line from the client area on both counts, so
    // its arrival shows that both settings were replaced.
    sink.registerLogHandler(kLogDebug, 0xffffff, &handler);
    sink.log(kLogDebug, kLogAreaClient, "x");
    ASSERT_EQ(handler.lines.size(), 1u);  // one entry, not two
    EXPECT_EQ(handler.lines[0].text, "x");
}

TEST(LogSinkTest, NoHandlerOrRemovedHandlerDropsTheLine) {
    LogSink sink;
    EXPECT_FALSE(sink.wants(kLogError, kLogAreaClient));
    sink.log(kLogError, kLogAreaClient, "dropped");
    RecordingHandler handler;
    sink.registerLogHandler(kLogDebug, 0xffffff, &handler);
    sink.removeLogHandler(&handler);
    // Removal must accept a handler that is no longer registered.
    sink.removeLogHandler(&handler);  // absent: no effect
    sink.log(kLogError, kLogAreaClient, "dropped");
    EXPECT_TRUE(handler.lines.empty());
}

TEST(LogSinkTest, NullHandlerIsSkipped) {
    LogSink sink;
    RecordingHandler handler;
    // A null registration must neither crash delivery nor keep later handlers from getting the
    // line.
    sink.registerLogHandler(kLogDebug, 0xffffff, nullptr);
    sink.registerLogHandler(kLogDebug, 0xffffff, &handler);
    sink.log(kLogInfo, kLogAreaClient, "x");
    EXPECT_EQ(handler.lines.size(), 1u);
}

// A handler that logs and unregisters itself from inside handleLog must not
// deadlock (the sink's lock is recursive) nor touch a removed entry.
class ReentrantHandler : public LogHandler {
public:
    explicit ReentrantHandler(LogSink* sink) : sink_(sink) {}
    void handleLog(LogLevel, LogArea, const std::string& message) override {
        seen.push_back(message);
        // Only "outer" triggers the nested call. Without this test, "inner" would log itself again
        // without end.
        if (message == "outer") {
            sink_->log(kLogInfo, kLogAreaClient, "inner");
            sink_->removeLogHandler(this);
        }
    }
    std::vector<std::string> seen;

private:
    LogSink* sink_;
};

TEST(LogSinkTest, HandlerMayLogAndUnregisterFromInsideTheCall) {
    LogSink sink;
    ReentrantHandler reentrant(&sink);
    RecordingHandler other;
    sink.registerLogHandler(kLogDebug, 0xffffff, &reentrant);
    sink.registerLogHandler(kLogDebug, 0xffffff, &other);
    sink.log(kLogInfo, kLogAreaClient, "outer");
    sink.log(kLogInfo, kLogAreaClient, "after");
    // "inner" arrives while "outer" is still being handled, and "after" is missing because the
    // handler had removed itself by then.
    EXPECT_EQ(reentrant.seen, (std::vector<std::string>{"outer", "inner"}));
    // The other handler gets all three lines although an entry was removed during delivery. Only
    // the last one is checked by text, so the order of "outer" and "inner" is left open here.
    ASSERT_EQ(other.lines.size(), 3u);
    EXPECT_EQ(other.lines.back().text, "after");
}

}  // namespace
}  // namespace protocol
}  // namespace quorvix
