#pragma once

// Types shared by the acceleration service core, its controller, its edge client and its sockets.

#include <cstdint>

namespace kelto {
namespace zeb {

// The call did not run: the service is not started, or the major worker that runs its work is stopping or gone
// (after the engine's exit hook).
constexpr int kNotRunning = -7;

// Status of the edge client's link and of each of its connections. The socket operations answer a status other than
// kZebStatusNone negated; what the server link's transport answers (transport::StreamResult) they pass on unchanged.
enum ZebStatus : uint16_t {
  kZebStatusNone = 0,
  // The edge list, or a join or connect answer, carried code 1.
  kZebStatusRejected = 200,
  // Counted as unrecoverable; the client never sets it.
  kZebStatusUnknown201 = 201,
  // An edge-list request or a join of the client link is under way.
  kZebStatusJoining = 202,
  // A connection's data stream on the client link, its server link or the server link's stream could not be made
  // (a connection's status only).
  kZebStatusStreamFailure = 204,
  // The client link failed or the network changed; it joins again.
  kZebStatusReconnecting = 207,
  // A join or connect answer carried a code other than 0 and 1.
  kZebStatusRefused = 209,
};

// Results of the controller's operations beside the negated statuses: Connect's, and the refusals of a connect.
enum ZebResult : int {
  // The connect started; the outcome follows through the socket's callbacks.
  kZebConnectStarted = -static_cast<int>(kZebStatusJoining),
  kZebAlreadyConnected = -206,
  kZebTooFrequent = -214,
  kZebTooManyConnections = -215,
};

enum ZebSocketType : int32_t {
  kZebSocketTcp = 0,
  kZebSocketUdp = 1,
};

// The upstream target of a proxied connection: a first text (a host name), else a second text (an address), each
// with the port. Texts stay the caller's.
struct ZebSocketOptions {
  const char* first = nullptr;
  const char* second = nullptr;
  uint16_t port = 0;
};

enum ConnectionStateType : int32_t {
  kConnectionStateInitial = 1,
  kConnectionStateConnecting = 2,
  kConnectionStateConnected = 3,
  kConnectionStateReconnecting = 4,
  kConnectionStateFailed = 5,
};

enum ConnectionStateChangedReasonType : int32_t {
  kReasonFirstEdgeRequest = 1,
  kReasonJoinSucceeded = 2,
  kReasonRejected = 3,
  kReasonRefused = 4,
  kReasonTransportChanged = 5,
  kReasonNoEdges = 6,
  kReasonLinkError = 7,
  kReasonUnrecoverable = 8,
};

enum AccelerationStopReasonType : int32_t {
  kStopClosedLocally = 1,
  kStopTooFrequent = 2,
  kStopTooMany = 3,
  kStopDuplicate = 4,
  kStopConnectRejected = 5,
  kStopConnectRefused = 6,
  kStopStreamFailure = 7,
  kStopStreamClosed = 8,
};

// Receives the service's events on the engine's callback worker; implemented by the host.
class IZebServiceEventHandler {
 public:
  virtual ~IZebServiceEventHandler() = default;
  virtual void OnAccelerationStart(int chain_id, const char* connection_id) = 0;
  virtual void OnAccelerationStop(int chain_id, const char* connection_id, AccelerationStopReasonType reason) = 0;
  virtual void OnConnectionStateChanged(ConnectionStateType state, ConnectionStateChangedReasonType reason) = 0;
  virtual void OnTokenPrivilegeWillExpire(const char* token) = 0;
};

// The start-up context of the service; the strings stay the caller's.
struct ZebServiceContext {
  const char* app_id = nullptr;
  const char* token = nullptr;
  const char* log_file_path = nullptr;
  uint32_t log_file_size = 1024;
  uint32_t log_level = 1;
  IZebServiceEventHandler* event_handler = nullptr;
};

}  // namespace zeb
}  // namespace kelto
