/*
 * A fired alarm reaches exactly one receiver: the visitor given at construction, or the callback
 * once SetCallback has installed one. Firing also uses up the deadline, so each delivery needs its
 * own Set.
 */
#include <gtest/gtest.h>

#include "engine/utils/tools/alarm.h"

namespace kelto {
namespace base {
namespace {

// An alarm whose platform timer is only recorded.
class RecordedAlarm : public Alarm {
 public:
  using Alarm::Alarm;
  int armed = 0;

 protected:
  void SetImpl() override { ++armed; }
  void CancelImpl() override {}
};

struct CountingVisitor : Alarm::Visitor {
  void OnAlarm() override { ++fired; }
  int fired = 0;
};

TEST(AlarmVisitorTest, VisitorHearsAFiredAlarmUnlessACallbackIsSet) {
  CountingVisitor visitor;
  RecordedAlarm alarm(&visitor);
  alarm.Set(time::Time(1000));
  alarm.Fire();
  EXPECT_EQ(1, visitor.fired);
  alarm.Fire();  // no longer set
  EXPECT_EQ(1, visitor.fired);
  int callbacks = 0;
  alarm.SetCallback([&callbacks] { ++callbacks; });
  alarm.Set(time::Time(2000));
  alarm.Fire();
  EXPECT_EQ(1, callbacks);
  EXPECT_EQ(1, visitor.fired);
  // Two Set calls armed the platform timer twice; none of the three Fire calls touched it.
  EXPECT_EQ(2, alarm.armed);
}

}  // namespace
}  // namespace base
}  // namespace kelto
