#pragma once

// Waits out the engine's shared name resolver, so a lookup queued by one test never runs under the next test's
// lookup (or the system's, which would also cache its answer for the rest of the process).

namespace kelto {
namespace testing {

// Returns when the resolver's thread has run everything queued before the call. Call it while the test's own
// lookup is installed: the marker name goes through it.
void DrainDnsResolver();

}  // namespace testing
}  // namespace kelto
