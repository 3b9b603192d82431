#pragma once

// The least form of the acceleration service's facility glue: start-up records the context and the event base it
// is given, for the acceleration service to build its facility on.

namespace kelto {
namespace base {
class BaseContext;
}  // namespace base

namespace facility {

void Initialize(base::BaseContext* context, void* event_base);
base::BaseContext* CurrentContext();
void* CurrentEventBase();

}  // namespace facility
}  // namespace kelto
