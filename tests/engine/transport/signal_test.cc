/*
 * Exercises the connection bookkeeping between a signal and its destinations: order of emission,
 * what happens when either side dies first, and copying connections between destinations.
 * Connected lambdas append to a string log owned by the test, so comparing that log checks which
 * callbacks ran, with what argument and in what order.
 */
#include "engine/transport/signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelto {
namespace {

using Signal = signal<thread::st, int>;

struct Slot : has_slots<thread::st> {
  explicit Slot(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void Hit(int v) { log_->push_back(name_ + ":" + std::to_string(v)); }
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(SignalTest, EmitWithNoConnectionsDoesNothingAndConnectionsRunInOrderMade) {
  Signal sig;
  sig.emit(1);
  std::vector<std::string> log;
  Slot a(&log, "a"), b(&log, "b");
  sig.connect(&b, [&b](int v) { b.Hit(v); });
  sig.connect(&a, [&a](int v) { a.Hit(v); });
  // The second connection for b multiplies by ten to tell it from the first: emit(2) gives b:2,
  // a:2, b:20, so calls aren't grouped by destination.
  sig.connect(&b, [&b](int v) { b.Hit(v * 10); });
  sig.emit(2);
  EXPECT_EQ(log, (std::vector<std::string>{"b:2", "a:2", "b:20"}));
}

TEST(SignalTest, DestroyedDestinationIsNeverCalled) {
  Signal sig;
  std::vector<std::string> log;
  Slot kept(&log, "kept");
  auto gone = std::make_unique<Slot>(&log, "gone");
  Slot* raw = gone.get();
  // The lambda holds a bare pointer, so running it after the reset would touch freed memory.
  sig.connect(raw, [raw](int v) { raw->Hit(v); });
  sig.connect(&kept, [&kept](int v) { kept.Hit(v); });
  gone.reset();
  sig.emit(3);
  EXPECT_EQ(log, (std::vector<std::string>{"kept:3"}));
}

TEST(SignalTest, DestroyingTheSignalFirstLeavesDestinationsSafeToDestroy) {
  std::vector<std::string> log;
  auto a = std::make_unique<Slot>(&log, "a");
  {
    Signal s1, s2;
    s1.connect(a.get(), [](int) {});
    s2.connect(a.get(), [](int) {});
  }
  a.reset();  // ASan reports a touch of the freed signals
  EXPECT_TRUE(log.empty());
}

TEST(SignalTest, DuplicateCopiesTheConnectionsOfOneDestinationToAnother) {
  Signal sig;
  std::vector<std::string> log;
  Slot a(&log, "a"), b(&log, "b");
  // Logs without naming a destination, so the original and its copy both write fn:4.
  sig.connect(&a, [&log](int v) { log.push_back("fn:" + std::to_string(v)); });
  sig.slot_duplicate(&a, &b);
  sig.emit(4);
  sig.slot_disconnect(&a);
  sig.emit(5);
  EXPECT_EQ(log, (std::vector<std::string>{"fn:4", "fn:4", "fn:5"}));
}

}  // namespace
}  // namespace kelto
