#include "testing/engine/dns_resolver_drain.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/utils/mgnt/platform_dns_resolver.h"

namespace kelto {
namespace testing {

void DrainDnsResolver() {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // A null host answers at once on this thread, so the marker must be a name; ".invalid" never resolves.
  commons::PlatformDnsResolver::Shared().ResolveHostAndCache("drain.invalid", [&](bool, const std::vector<std::string>&) {
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> guard(mutex);
  cv.wait(guard, [&] { return done; });
}

}  // namespace testing
}  // namespace kelto
