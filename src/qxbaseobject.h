#pragma once

namespace quorvix {

// Common root of core objects (messages, bodies, errors). Polymorphic so that
// objects can be held and deleted through a base pointer.
class QXBaseObject {
 public:
  QXBaseObject() = default;
  QXBaseObject(const QXBaseObject&) = default;
  QXBaseObject& operator=(const QXBaseObject&) = default;
  virtual ~QXBaseObject() = default;
};

}  // namespace quorvix
