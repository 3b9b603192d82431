#include "engine/main/facility.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/kut/base/kut_logging.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/utils/log/log_service.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace zeb {
namespace {

using Lines = std::vector<std::pair<commons::log_filters, std::string>>;

// Counts how often a statement's operand is formatted.
struct Counted {
  int* count;
};
std::ostream& operator<<(std::ostream& out, const Counted& counted) {
  ++*counted.count;
  return out << "!";
}

// Transport lines on the facility's road: the default table over a run loop with the facility's log functions,
// writing into a started engine log whose recorder takes exactly what the main file takes.
class FacilityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_->Start((directory_ + "/kelto_zeb_sdk.log").c_str(), 0);
    recorder_id_ = service_->logger().AddLogBackend(recorder_, service_->mask());
    commons::set_log_service(service_);
    rte_facility_default_config_t config{};
    config.log_enable = facility::LogEnable;
    config.log_write = facility::LogWriteV;
    config.log_would_write = facility::LogWouldWrite;
    config.port_range_min = 10000;
    config.port_range_max = 60000;
    table_ = rte_facility_delegate_create_default(loop_, &config);
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    facility::LogEnable(nullptr, 1);
    rte_facility_delegate_destroy(table_);
    rte_runloop_destroy(loop_);
    commons::set_log_service(nullptr);
    service_->Stop();
    kelto::testing::drain_file_logs();
    std::filesystem::remove_all(directory_);
  }

  void SetLevel(commons::log_filters mask) {
    service_->SetLogLevel(mask);
    service_->logger().SetFilter(recorder_id_, service_->mask());
  }

  Lines TransportLines() const {
    Lines seen;
    for (const auto& line : recorder_->lines()) {
      if (line.second.rfind("[FAC] ", 0) == 0) seen.push_back(line);
    }
    return seen;
  }

  std::string directory_ = kelto::testing::make_temp_directory();
  std::shared_ptr<commons::LogService> service_ = std::make_shared<commons::LogService>();
  std::shared_ptr<kelto::testing::RecordingLogBackend> recorder_ =
      std::make_shared<kelto::testing::RecordingLogBackend>();
  int64_t recorder_id_ = -1;
  rte_runloop_t* loop_ = rte_runloop_create("event2");
  rte_facility_delegate_t* table_ = nullptr;
};

// At every level of the engine log and with the facility's switch off, a transport statement of every severity the
// transport uses reaches the log exactly when the log takes its level, and a statement the log drops never formats
// its operands.
TEST_F(FacilityLogTest, TransportLinesAreBuiltOnlyWhenTheEngineLogTakesThem) {
  // Transport severity -> the engine level its line is written at; failed checks (4) are errors.
  const std::vector<std::pair<int, commons::log_filters>> severities = {{0, commons::kLogDebug},
                                                                        {1, commons::kLogInfo},
                                                                        {2, commons::kLogWarn},
                                                                        {3, commons::kLogError},
                                                                        {4, commons::kLogError}};
  struct Case {
    const char* name;
    commons::log_filters level;
    bool switched_on;
  };
  const Case cases[] = {
      {"default", commons::kDefaultLogMask, true},
      {"everything", 0xFFFF, true},
      {"errors only", commons::kLogError, true},
      {"debug only", commons::kLogDebug, true},
      {"nothing", 0, true},
      {"switched off", 0xFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevel(c.level);
    facility::LogEnable(nullptr, c.switched_on ? 1 : 0);
    recorder_->clear();
    int formatted = 0;
    Lines expected;
    for (const auto& severity : severities) {
      KUT_LOG(severity.first) << "line " << severity.first << Counted{&formatted};
      if (c.switched_on && (c.level & severity.second) != 0) {
        expected.emplace_back(severity.second, "[FAC] line " + std::to_string(severity.first) + "!");
      }
    }
    EXPECT_EQ(TransportLines(), expected);
    EXPECT_EQ(formatted, static_cast<int>(expected.size()));
  }
}

// A dropped occurrence still uses up a first-n statement's count: turning the level up later writes no more of
// them than before.
TEST_F(FacilityLogTest, DroppedOccurrencesCountTowardsFirstN) {
  int formatted = 0;
  auto statement = [&formatted](int i) { KUT_LOG_FIRST_N(0, 3) << "first " << i << Counted{&formatted}; };
  for (int i = 0; i < 2; ++i) statement(i);
  SetLevel(0xFFFF);
  for (int i = 2; i < 5; ++i) statement(i);
  EXPECT_EQ(TransportLines(), (Lines{{commons::kLogDebug, "[FAC] first 2!"}}));
  EXPECT_EQ(formatted, 1);
}

}  // namespace
}  // namespace zeb
}  // namespace kelto
