/*
 * Turns report events into the byte strings that the reporter stores and sends. Each pack() copies
 * the event's fields into a protobuf-c message held by a local ProtobufInstance and passes that to
 * PackEventToContent, which serializes it and puts the result in an envelope beside the event's
 * id. No pack() reads its class's kId, so a producer has to set id, like the other fields, before
 * packing. The one thing that lives on between calls is a per-thread buffer for the inner bytes.
 */
#include "engine/rtc_core/report/zeb_event.h"

#include "engine/facilities/argus/message.pb-c.h"
#include "engine/facilities/argus/zeb_report_items.pb-c.h"
#include "engine/main/protobuf_instance.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace zeb {
namespace {

using base::ProtobufInstance;

}  // namespace

// Encodes twice: the inner message becomes the msg bytes of the envelope. Apart from id, the
// envelope carries nothing that says which message type those bytes hold, so an id that does not
// belong to the event still packs without complaint.
std::string IZebEvent::PackEventToContent(base::ProtobufInterface& inner) {
  // The inner bytes live only until the envelope is packed: one buffer per thread, kept between events, holds them.
  thread_local std::string scratch;
  std::string& msg = scratch;
  // Whatever the previous event on this thread left behind is dropped first, so none of its bytes
  // can end up in this event.
  msg.clear();
  inner.PackInstance(msg);
  // The envelope only borrows the inner bytes while it packs: a staged copy and a heap copy of them would be dropped
  // right after, unread.
  Io__Kelto__Pb__Message__Message envelope = IO__KELTO__PB__MESSAGE__MESSAGE__INIT;
  envelope.id = id;
  // An inner message may encode to no bytes when its fields hold default values. msg then keeps
  // the zero length and null data that the initializer gave it.
  if (!msg.empty()) {
    envelope.msg.len = msg.size();
    envelope.msg.data = reinterpret_cast<uint8_t*>(&msg[0]);
  }
  std::string out;
  const size_t size = io__kelto__pb__message__message__get_packed_size(&envelope);
  // An envelope that encodes to nothing comes back as an empty string, not as an error.
  if (size == 0) return out;
  // The pack call below does no bounds check and writes exactly the computed size, so the envelope
  // must not change between the size call and the pack call.
  out.resize(size);
  io__kelto__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(&out[0]));
  return out;
}

std::string InitializeEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__Initialize> inner(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__initialize));
  Io__Kelto__Pb__Zeb__Initialize* m = inner.message();
  m->lts = lts;
  // String fields are addressed by name at run time, while scalars are assigned to the struct
  // directly. The compiler therefore catches a misspelt scalar field but not a misspelt string
  // field.
  inner.setString("zebuuid", zebUuid);
  inner.setString("version", version);
  m->os = os;
  inner.setString("installid", installId);
  m->networktype = networkType;
  m->networksubtype = networkSubtype;
  m->siglevel = siglevel;
  m->rssi = rssi;
  inner.setString("did", did);
  // The same uuid fills two fields of this message, zebuuid above and vlqsuuid here; the event has
  // no separate source for the second.
  inner.setString("vlqsuuid", zebUuid);
  return PackEventToContent(inner);
}

// Repeats the four network values that InitializeEvent also carries, so a field added to one of
// the two messages may be needed in the other.
std::string NetworkInformationEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__NetworkInformation> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__network_information));
  Io__Kelto__Pb__Zeb__NetworkInformation* m = inner.message();
  m->lts = lts;
  inner.setString("zebuuid", zebUuid);
  m->networktype = networkType;
  m->networksubtype = networkSubtype;
  m->siglevel = siglevel;
  m->rssi = rssi;
  return PackEventToContent(inner);
}

std::string RenewTokenEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__RenewToken> inner(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__renew_token));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("token", token);
  return PackEventToContent(inner);
}

// Carries the result code but no token, so zebuuid and the time are all it shares with the
// RenewTokenEvent message.
std::string RenewTokenResEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__RenewTokenRes> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__renew_token_res));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.message()->rescode = resCode;
  return PackEventToContent(inner);
}

// Fills the same three fields as RenewTokenEvent but in a message type of its own; only the
// envelope's id tells the two apart once packed.
std::string PrivilegeWillExpireEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__PrivilegeWillExpire> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__privilege_will_expire));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("token", token);
  return PackEventToContent(inner);
}

std::string ApEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ApEvent> inner(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__ap_event));
  Io__Kelto__Pb__Zeb__ApEvent* m = inner.message();
  m->lts = lts;
  inner.setString("zebuuid", zebUuid);
  m->ec = ec;
  inner.setString("serverip", serverIp);
  m->responsetime = responseTime;
  // The repeated field is filled through a list owned by the wrapper. A null list leaves the field
  // out and the rest of the event is still packed; otherwise the addresses are appended in the
  // order of serverIpList.
  if (std::vector<std::string>* list = inner.getStringList("serveriplist")) {
    list->insert(list->end(), serverIpList.begin(), serverIpList.end());
  }
  inner.setString("localwanip", localWanIp);
  m->flag = flag;
  return PackEventToContent(inner);
}

std::string ClientLinkCreatedEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ClientLinkCreated> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__client_link_created));
  Io__Kelto__Pb__Zeb__ClientLinkCreated* m = inner.message();
  m->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("clientconnectionid", clientConnectionId);
  m->ec = ec;
  m->responsetime = responseTime;
  m->serverts = serverTs;
  inner.setString("serverip", serverIp);
  // The event keeps vid in 64 bits and the message in 32, so only values in the int32 range
  // survive. For example 4294967303, which is 2^32 + 7, would be sent as 7.
  m->vid = static_cast<int32_t>(vid);
  m->apptype = appType;
  return PackEventToContent(inner);
}

std::string ClientLinkChangedEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ClientLinkChanged> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__client_link_changed));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("clientconnectionid", clientConnectionId);
  return PackEventToContent(inner);
}

std::string ConnectClientEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ConnectClient> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__connect_client));
  Io__Kelto__Pb__Zeb__ConnectClient* m = inner.message();
  m->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("clientconnectionid", clientConnectionId);
  m->responsetime = responseTime;
  m->opid = opId;
  m->chainid = chainId;
  inner.setString("requestid", requestId);
  // Narrowed to 32 bits as in ClientLinkCreatedEvent, while opid is assigned without a cast.
  m->vid = static_cast<int32_t>(vid);
  return PackEventToContent(inner);
}

std::string ConnectServerEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ConnectServer> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__connect_server));
  Io__Kelto__Pb__Zeb__ConnectServer* m = inner.message();
  m->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("serverconnectionid", serverConnectionId);
  m->ec = ec;
  m->responsetime = responseTime;
  m->serverts = serverTs;
  m->chainid = chainId;
  inner.setString("requestid", requestId);
  m->vid = static_cast<int32_t>(vid);
  return PackEventToContent(inner);
}

// Identifies the link by server connection and request; unlike ConnectServerEvent it reports no
// error code or timing.
std::string ServerLinkChangedEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ServerLinkChanged> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__server_link_changed));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("serverconnectionid", serverConnectionId);
  inner.setString("requestid", requestId);
  inner.message()->vid = static_cast<int32_t>(vid);
  return PackEventToContent(inner);
}

// Ties a client connection, a server connection and a request together in one message. The base
// vid is not written here, so setting it on this event has no effect.
std::string ConnectionUpdateEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ConnectionUpdate> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__connection_update));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("clientconnectionid", clientConnectionId);
  inner.setString("serverconnectionid", serverConnectionId);
  inner.setString("requestid", requestId);
  // As in InitializeEvent, zebUuid is sent under both names.
  inner.setString("vlqsuuid", zebUuid);
  return PackEventToContent(inner);
}

std::string ConnectionClosedEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__ConnectionClosed> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__connection_closed));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("requestid", requestId);
  inner.message()->vid = static_cast<int32_t>(vid);
  return PackEventToContent(inner);
}

// Serves kSentId and kReceivedId alike. The inner message is built the same way for both, so the
// id set by the producer is the only difference between them.
std::string FirstPacketSentEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__FirstPacketSent> inner(
      KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__first_packet_sent));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  inner.setString("serverconnectionid", serverConnectionId);
  inner.message()->vid = static_cast<int32_t>(vid);
  return PackEventToContent(inner);
}

std::string QuitEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__Quit> inner(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__quit));
  inner.message()->lts = lts;
  inner.setString("zebuuid", zebUuid);
  return PackEventToContent(inner);
}

// Mixes two points in time: the fields starting with lst come from the stored crash record, while
// lts, sid, cname, cid and uid come from the event itself.
std::string CrashEvent::pack() {
  ProtobufInstance<Io__Kelto__Pb__Zeb__CrashEvent> inner(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__crash_event));
  Io__Kelto__Pb__Zeb__CrashEvent* m = inner.message();
  // References avoid copying the crash record; they stay valid because crashInfo is a member of
  // this event and outlives the call.
  const utils::CrashContext& crash = crashInfo.crash;
  const utils::CrashGeneralContext& general = crashInfo.general;
  m->lts = lts;
  inner.setString("sid", sid);
  inner.setString("cname", cname);
  m->cid = cid;
  m->uid = uid;
  m->crashver = 1;
  m->dmptype = 0;
  // This is the time of the crash, whereas lts above is the time given to the report event.
  m->lstlts = static_cast<int64_t>(crash.crashTs);
  m->lstcrashaddr = static_cast<int64_t>(crash.crashAddr);
  m->lstldbegin = static_cast<int64_t>(crash.loadAddrBegin);
  m->lstldend = static_cast<int64_t>(crash.loadAddrEnd);
  m->isdumpfile = crash.isDumpFile;
  inner.setString("lstcrashuid", crash.crashId);
  m->lstnetwork = general.networkType;
  m->lstclientrole = general.clientRole;
  m->lstbuildno = general.buildNo;
  inner.setString("lstserviceid", general.serviceId);
  inner.setString("lstsessionid", general.sessionId);
  inner.setString("lstchannelname", general.channelName);
  inner.setString("lstsdkver", general.sdkVersion);
  inner.setString("deviceid", general.deviceId);
  inner.setString("appid", general.appId);
  // Platform and CPU type are queried while packing, so they describe the process that sends the
  // report and are not read from the crash record.
  m->os = utils::get_platform_type();
  m->cpuarch = utils::get_cpu_arch_type();
  return PackEventToContent(inner);
}

}  // namespace zeb
}  // namespace kelto
