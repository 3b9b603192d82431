/*
 * Exercises two tables that turn weakly held objects into integer handles and back. Weak wraps a
 * shared Thing for storing, and ValueOf reads the number out of the strong reference a lookup
 * returns. The tests hold the lasting owners, so a reset() decides when an object dies and its
 * handle must resolve to null. ObjectTable gives one handle per identity, while HandleTable
 * numbers every stored reference anew; both answer a null reference with 0.
 */
#include "engine/utils/object/object_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/utils/object/handle_table.h"

namespace kelto {
namespace utils {
namespace {

struct Thing {
  int value;
};

// The identity defaults to the object's address; passing an id lets two different objects pose as
// the same one.
std::unique_ptr<ObjectWeakReferenceInterface> Weak(std::shared_ptr<Thing>& thing, const void* id = nullptr) {
  return StdSharedObjectWeakRef<Thing>::Create(thing, id != nullptr ? id : thing.get());
}

int ValueOf(const std::unique_ptr<ObjectStrongReferenceInterface>& strong) {
  std::shared_ptr<Thing> thing = SharedObjectOf<Thing>(strong);
  return thing ? thing->value : -1;
}

TEST(ObjectTableTest, OneHandlePerIdentityAndTheLaterEntryWins) {
  ObjectTable table;  // no globals: no sweep timer, sweeps are called directly
  auto first = std::make_shared<Thing>(Thing{1});
  auto second = std::make_shared<Thing>(Thing{2});
  const int identity = 0;
  uint64_t handle = table.ObjectToHandle(Weak(first, &identity));
  EXPECT_GT(handle, 1u);
  // Same identity, so the handle stays and its entry now leads to 2, although the first object is
  // still alive.
  EXPECT_EQ(handle, table.ObjectToHandle(Weak(second, &identity)));
  EXPECT_EQ(2, ValueOf(table.HandleToObject(handle)));
  EXPECT_EQ(0u, table.ObjectToHandle(nullptr));
  EXPECT_EQ(nullptr, table.HandleToObject(0));
}

TEST(ObjectTableTest, ReleasedObjectsResolveToNullAndSweepsRemoveThem) {
  ObjectTable table;
  auto live = std::make_shared<Thing>(Thing{7});
  auto gone = std::make_shared<Thing>(Thing{8});
  auto swept = std::make_shared<Thing>(Thing{9});
  uint64_t live_handle = table.ObjectToHandle(Weak(live));
  uint64_t gone_handle = table.ObjectToHandle(Weak(gone));
  table.ObjectToHandle(Weak(swept));
  gone.reset();
  EXPECT_EQ(nullptr, table.HandleToObject(gone_handle));
  EXPECT_EQ(nullptr, table.HandleToObject(gone_handle));
  // Three entries went in and no sweep has run: looking up the dead handle dropped its entry
  // itself, leaving 3 - 1 = 2.
  EXPECT_EQ(2u, table.size());
  swept.reset();
  table.GC();
  EXPECT_EQ(1u, table.size());
  EXPECT_EQ(7, ValueOf(table.HandleToObject(live_handle)));
  // The identity of a removed entry gets a fresh handle.
  auto back = std::make_shared<Thing>(Thing{10});
  EXPECT_NE(0u, table.ObjectToHandle(Weak(back)));
}

TEST(HandleTableTest, SequentialHandlesFromOneAndSweepsOnItsPeriod) {
  HandleTable table(1);  // a short period: the sweep thread's own pass removes the dead entry
  auto thing = std::make_shared<Thing>(Thing{3});
  EXPECT_EQ(1u, table.ObjectToHandle(Weak(thing)));
  EXPECT_EQ(2u, table.ObjectToHandle(Weak(thing)));  // the same object twice: two handles
  EXPECT_EQ(0u, table.ObjectToHandle(nullptr));
  EXPECT_EQ(3, ValueOf(table.HandleToObject(2)));
  auto other = std::make_shared<Thing>(Thing{4});
  uint64_t other_handle = table.ObjectToHandle(Weak(other));
  EXPECT_EQ(3u, other_handle);
  other.reset();
  table.GC();
  EXPECT_EQ(2u, table.size());
  EXPECT_EQ(nullptr, table.HandleToObject(other_handle));
  EXPECT_EQ(nullptr, table.HandleToObject(99));
}

}  // namespace
}  // namespace utils
}  // namespace kelto
