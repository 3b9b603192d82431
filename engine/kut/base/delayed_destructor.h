#pragma once

namespace kelto {
namespace kut {

// Base of objects that may be asked to destroy themselves while one of their own calls is on the stack. Derived
// classes wrap every outermost entry in a Guard; Destroy() inside it defers the delete until the guard unwinds.
class DelayedDestructor {
 public:
  DelayedDestructor() = default;
  DelayedDestructor(const DelayedDestructor&) = delete;
  DelayedDestructor& operator=(const DelayedDestructor&) = delete;
  virtual ~DelayedDestructor() = default;

  // Deletes at once outside any guarded entry; otherwise marks the object for deletion.
  void Destroy() {
    if (in_use_) {
      destroy_pending_ = true;
      return;
    }
    delete this;
  }

  class Guard {
   public:
    explicit Guard(DelayedDestructor* owner) : owner_(owner->in_use_ ? nullptr : owner) {
      if (owner_) owner_->in_use_ = true;
    }
    ~Guard() {
      if (!owner_) return;
      owner_->in_use_ = false;
      if (owner_->destroy_pending_) {
        owner_->destroy_pending_ = false;
        owner_->Destroy();
      }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    DelayedDestructor* owner_;
  };

  bool in_use() const { return in_use_; }
  bool destroy_pending() const { return destroy_pending_; }

 private:
  bool in_use_ = false;
  bool destroy_pending_ = false;
};

}  // namespace kut
}  // namespace kelto
