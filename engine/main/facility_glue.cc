/*
 * Two process-wide atomic slots hold the context and event base of the latest Initialize call, so
 * any thread can read them; both are borrowed pointers and are null before that.
 */
#include "engine/main/facility_glue.h"

#include <atomic>

#include "engine/utils/log/log_service.h"

namespace kelto {
namespace facility {
namespace {

std::atomic<base::BaseContext*> g_context{nullptr};
std::atomic<void*> g_event_base{nullptr};

}  // namespace

void Initialize(base::BaseContext* context, void* event_base) {
  g_context.store(context);
  g_event_base.store(event_base);
  commons::log(commons::kLogInfo, "%s: facility initialized", "[FAC]");
}

base::BaseContext* CurrentContext() { return g_context.load(); }
void* CurrentEventBase() { return g_event_base.load(); }

}  // namespace facility
}  // namespace kelto
