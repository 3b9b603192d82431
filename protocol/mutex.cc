#include "protocol/mutex.h"

#include <pthread.h>

#include <cstdlib>

namespace quorvix {
namespace util {

struct Mutex::Impl {
    pthread_mutex_t mutex;
};

Mutex::Mutex() : impl_(new Impl) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&impl_->mutex, &attr) != 0) {
        // A lock we cannot create would silently give no exclusion.
        std::abort();
    }
    pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&impl_->mutex);
    delete impl_;
}

void Mutex::lock() { pthread_mutex_lock(&impl_->mutex); }

void Mutex::unlock() { pthread_mutex_unlock(&impl_->mutex); }

}  // namespace util
}  // namespace quorvix
