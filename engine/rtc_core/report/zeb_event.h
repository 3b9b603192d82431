#pragma once

// Report events of the acceleration service. A producer fills one on its stack and hands it to the event reporter,
// which keeps only what pack() returns: the envelope {1 id, 2 packed inner message}.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/facilities/tools/crash_info.h"

namespace kelto {
namespace base {
class ProtobufInterface;
}  // namespace base

namespace zeb {

class IZebEvent {
 public:
  virtual ~IZebEvent() = default;
  // The packed envelope; never fails.
  virtual std::string pack() = 0;
  // Packs the wrapper's filled inner message and wraps it in the envelope with this event's id.
  std::string PackEventToContent(base::ProtobufInterface& inner);

  int32_t id = 0;
  int64_t vid = 0;  // written to the messages' int32 vid
  int64_t lts = 0;  // ms since the epoch
  std::string zebUuid;
};

class InitializeEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 796;
  std::string pack() override;

  std::string version;
  int32_t os = 0;
  std::string installId;
  int32_t networkType = 0;
  int32_t networkSubtype = 0;
  int32_t siglevel = 0;
  int32_t rssi = 0;
  std::string did;
};

class NetworkInformationEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9379;
  std::string pack() override;

  int32_t networkType = 0;
  int32_t networkSubtype = 0;
  int32_t siglevel = 0;
  int32_t rssi = 0;
};

class RenewTokenEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9380;
  std::string pack() override;

  std::string token;
};

class RenewTokenResEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9381;
  std::string pack() override;

  int32_t resCode = 0;
};

class PrivilegeWillExpireEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9382;
  std::string pack() override;

  std::string token;
};

class ApEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9383;
  std::string pack() override;

  int32_t ec = 0;
  std::string serverIp;
  int32_t responseTime = 0;
  std::vector<std::string> serverIpList;
  std::string localWanIp;
  int32_t flag = 0;
};

class ClientLinkCreatedEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9384;
  std::string pack() override;

  std::string clientConnectionId;
  int32_t ec = 0;
  int32_t responseTime = 0;
  int64_t serverTs = 0;
  std::string serverIp;
  int32_t appType = 0;
};

class ClientLinkChangedEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9385;
  std::string pack() override;

  std::string clientConnectionId;
};

class ConnectClientEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9386;
  std::string pack() override;

  std::string clientConnectionId;
  int32_t responseTime = 0;
  int64_t opId = 0;
  int32_t chainId = 0;
  std::string requestId;
};

class ConnectServerEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9387;
  std::string pack() override;

  std::string serverConnectionId;
  int32_t ec = 0;
  int32_t responseTime = 0;
  int64_t serverTs = 0;
  int32_t chainId = 0;
  std::string requestId;
};

class ServerLinkChangedEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9388;
  std::string pack() override;

  std::string serverConnectionId;
  std::string requestId;
};

class ConnectionUpdateEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 797;
  std::string pack() override;

  std::string clientConnectionId;
  std::string serverConnectionId;
  std::string requestId;
};

class ConnectionClosedEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9389;
  std::string pack() override;

  std::string requestId;
};

// One class for both first-packet facts; the id tells which.
class FirstPacketSentEvent : public IZebEvent {
 public:
  static constexpr int32_t kSentId = 9391;
  static constexpr int32_t kReceivedId = 9392;
  std::string pack() override;

  std::string serverConnectionId;
};

class QuitEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 9393;
  std::string pack() override;
};

// A crash of an earlier run; the base vid and zebUuid are not part of its message.
class CrashEvent : public IZebEvent {
 public:
  static constexpr int32_t kId = 345;
  std::string pack() override;

  std::string sid;
  std::string cname;
  int64_t cid = 0;
  int64_t uid = 0;
  utils::CrashInfo crashInfo;
};

}  // namespace zeb
}  // namespace kelto
