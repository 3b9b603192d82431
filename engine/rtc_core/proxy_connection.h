#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/rtc_core/zeb_proxy_types.h"
#include "engine/rtc_core/zeb_service_interface.h"
#include "engine/runtime/commons/page_buffer.h"

namespace kelto {
namespace testing {
class KeltoZebServicePeer;
}  // namespace testing
namespace zeb {

// One client connection of a local proxy, relayed to its destination through a ZEB socket or, when acceleration
// fails and the connection allows it, through a direct TCP connection. Lives on the major worker only; created as a
// shared object, owned by its listener's set and kept alive by any callback that is running on it.
//
// Ends, each judged by RelayFailed: the destination's normal end reaches the client as a half-close after every byte,
// also when it sent none. A relay that fails resets the client, never ends it cleanly: when the road failed before any
// data crossed with onConnectionFailed when it cannot fall back (or onDisconnectedAndFallback -101 when going direct
// failed: the name, the socket or the connect); when the destination reset it, or after data crossed, with
// onConnectionFailed and the after-data reasons (the destination or the edge reset a direction, the link failed, the
// client reset while the edge had not acknowledged every byte it sent). A client whose socket reset before it sent
// anything is let go unreported, whatever the road does after; a client that only half-closed is still there and gets
// the fallback or the report like any other, unless it sent nothing and met the core's own pacing or connection limit,
// which is no failure of the road. A client that goes after its upload ended is no failure: its upload's end is still
// awaited and reported only when it fails. Once both
// directions ended the client goes at once and the ZEB socket stays until the edge acknowledged every byte the
// client sent and its end, unless the client sent nothing after the edge's whole side came (then it goes at once
// too).
//
// The one bound on a relay: from the client's end (read here, or seen while its reads are off, the bytes before it
// still unread) until the edge acknowledged the whole upload, the connection is held while it moves either way (bytes
// of the upload the edge acknowledges, bytes of the download the client takes), and while bytes of the download wait
// for the client in a socket that still stands. A download the client still takes is never cut, however slowly it
// reads: its socket sees a slow reader take bytes only in steps of its window, far apart, but its host answers the
// kernel's window probes, and it is held as a direct connection would hold it. A host that stops answering is given up
// by the socket under the kernel's own limits, as a direct connection's would be, and then nothing waits for it. Once
// nothing moves and nothing waits for the client for kEndBoundMs, the upload fails, -111 is reported once, the client
// (if still there) and the edge's stream are reset and every resource goes. No layer below sets a bound of its own on
// that wait. While the client's reads are off (the onward side takes nothing, or the client ended its upload) its
// socket is still watched: a reset or error there ends the relay, an end there starts the bound; a client whose socket
// cannot be watched is polled once a tick instead. An end that waits in the client's host behind bytes not read here
// cannot be seen: the client is probed, and fails once its host gives the connection up and answers a probe with a
// reset; a client that cannot be probed is bounded from its pause as though its end had come. A client that stays is
// held as a direct connection would hold it. A relay with no tick for its bound or its poll fails as though the bound
// had run out.
class AbstractZebProxyConnection : public std::enable_shared_from_this<AbstractZebProxyConnection> {
 public:
  static constexpr size_t kRelayBufferSize = 65536;
  static constexpr uint64_t kConnectTimeoutMs = 10000;
  // The bound on a connection after its client's end, looked at once a tick; the same tick polls a client whose reads
  // are off and whose socket cannot be watched.
  static constexpr uint64_t kEndBoundTickMs = 1000;
  static constexpr uint64_t kEndBoundMs = 30000;
  // From the first time its reads are off, a client is probed once its side has been quiet this long (seconds), then
  // every interval, and given up after the count unanswered. Its end can wait behind bytes not read here, where no end
  // is seen: a host that gave the connection up answers the probe with a reset, and a host gone answers nothing. A
  // client that is there answers, and is held. The probes stay on once set, so a relay that pauses often does not set
  // them again with every pause.
  static constexpr int kClientProbeIdleS = 30;
  static constexpr int kClientProbeIntervalS = 10;
  static constexpr int kClientProbeCount = 3;

  AbstractZebProxyConnection(IZebService* core, int client_fd, const sockaddr_in& client_address, int local_port);
  virtual ~AbstractZebProxyConnection();
  AbstractZebProxyConnection(const AbstractZebProxyConnection&) = delete;
  AbstractZebProxyConnection& operator=(const AbstractZebProxyConnection&) = delete;

  // False when the relay buffers could not be had: the connection must be refused before it starts.
  bool HasRelayBuffers() const { return downstream_buffer_ != nullptr; }
  // Frees every handle, closes both sockets and the ZEB socket, then leaves the listener's set.
  virtual void Close();
  // Close for a relay that failed: the client (and a direct destination) get a reset, not an end of stream that
  // would make a cut-off transfer look complete.
  void Abort();
  // Abort for a relay whose ZEB socket failed after data crossed: the observer hears onConnectionFailed with
  // `reason`.
  void FailRelay(int reason);

 protected:
  // Starts relaying once the ZEB socket or the direct connection is up.
  virtual void MainLoop() = 0;
  virtual bool SupportFallback() = 0;
  virtual int GetResolveDnsPort() = 0;
  virtual std::string GetResolveHost() = 0;
  virtual void CloseInner() = 0;
  // Level of "Not support fallback reason=%d" and the text logged when the direct socket cannot be made.
  virtual int NoFallbackLogLevel() const = 0;
  virtual const char* FallbackSocketFailureText() const = 0;

  // Whose doing a relay's failure was, and the one decision on every end that is not a normal one. The client's own
  // error is no failure of the relay: it is let go unreported, unless bytes it sent crossed and the edge has not
  // acknowledged all of them (-111); after its upload ended whole, that upload's end is still awaited. The
  // destination's reset, told by the edge that had reached it, is reported as a cut download whether or not data had
  // crossed; a direct destination's only resets the client. Only the road's (the edge, the link, its session or
  // tunnel, a refusal, a time-out, a limit of the core met by a client that asks for something) goes direct or is
  // reported as the road's failure before data, and as a cut relay after data; in fallback mode the road is the direct
  // dial, whose failure is reported as -101.
  enum class Party { kClient, kDestination, kRoad };
  static Party ReadFailureParty(int result);
  void RelayFailed(Party party, int road_reason = 0, int after_data_reason = 0);
  // Issues the ZEB connect on the chain, posts onConnected, then waits for the ZEB socket or falls back; with no
  // timer to bound that wait, the road fails at once (-103).
  void ConnectZeb(int chain_id);
  // The core's own pacing or connection limit refused the connect, before the road was tried: a failure of the road
  // only for a client that asks for something. One that sent nothing and ended (a port scan, a health check, a client
  // retrying) is let go with a reset and nothing reported. Without fallback, where a report is all the client would
  // get, one that has sent nothing yet is waited for: its first byte makes the refusal the road's failure, its end or
  // reset lets it go unreported, and silence until the connect time-out (at once, with no timer for it) is the road's
  // failure too.
  void JudgeLimitedClient();
  void OnLimitedClientSilent();
  // Creates the client events; in fallback mode also the server events, then pumps upstream.
  void CreateClientEvents();
  void MainLoopFallback();
  void RegisterZebRead();
  // While the bytes read cannot go on, their source is not read; the client is then watched for a reset, and
  // probed.
  void PauseClientRead();
  // False when the probes could not be set.
  bool ProbeClient();
  // Watches a second descriptor of the client; leaves none (the client is then polled) when that cannot be set up.
  void WatchClient();
  void WarnUnwatched(int error);
  void ArmClientRead();
  void PauseServerRead();
  void UpstreamPump();
  void DownstreamPump();
  // The destination's end of stream: the client's write side is shut and the other direction goes on.
  void EndDownstream();
  // False, after resetting it, when the client has gone (its socket reset) before sending anything: a direct dial
  // would only open and close.
  bool ClientStillThere();
  // Bytes of the upload the edge has not acknowledged: some still here, or the edge link's transport holds some or
  // cannot tell.
  bool UploadUnacknowledged();
  // Closes the client's socket and frees its events; the ZEB socket stays.
  void ReleaseClient();
  // The client's end came: the connection is bounded from here (see the class comment).
  void StartEndBound();
  // Whether the bound runs: accelerated, the upload not yet delivered, and the client's end come or its pause not
  // probed.
  bool EndBoundRuns() const;
  // The client's reads are off and its socket is not watched: the tick looks at it.
  bool ClientPolled() const;
  // Starts or stops the bound and the tick as the bound and the polling of the client need them; the bound counts
  // from its start. A tick that cannot be made fails the relay from the loop.
  void UpdateClientTick();
  void FailWithoutTick();
  void StopClientTick();
  void OnClientTick();
  // Bytes of the download (or its end) wait for the client in its socket, which still stands.
  bool DownloadWaitsForClient();
  // Bytes of the upload the edge acknowledged; -1 when the edge link cannot tell.
  int64_t AcknowledgedUpload();
  // Bytes of the download the client's side has taken (acknowledged), as last seen while it was there.
  uint64_t DeliveredDownload();
  // Closes the socket of a released client once its side has taken the whole download, or its host gave it up.
  void CloseTakenTail();
  // What a look at the relay sees of it moving: bytes of the upload the edge acknowledged (-1 when the edge link
  // cannot tell) and of the download the client's side took.
  struct Look {
    int64_t acknowledged = -1;
    uint64_t delivered = 0;
  };
  Look LookNow();
  // The one bound (see the class comment), as one value: it starts with a look and is looked at once a tick; it runs
  // out once kEndBoundMs of ticks in a row saw nothing move and no download waiting for the client.
  class EndBound {
   public:
    bool running() const { return running_; }
    void Start(const Look& look);
    void Stop() { running_ = false; }
    // One tick's look, `held` while a download waits for the client; true when the bound ran out.
    bool Tick(const Look& look, bool held);

   private:
    bool running_ = false;
    Look last_;
    uint64_t idle_ticks_ = 0;
  };
  void FreeEvent(void*& event);

  // Observer notifications, posted to the callback thread when an observer and the connection info exist. A failure
  // with `abort_after` stops the relay at once and aborts the connection afterwards, back on the major worker, so the
  // observer hears of it before the client sees its reset.
  enum class Notice { kConnected, kAccelerationSuccess };
  enum class Failure { kFallback, kConnectionFailed };
  void PostNotice(Notice notice);
  void PostFailure(Failure failure, int reason, bool abort_after);

  IZebService* core_;
  ZebSocket* zeb_socket_ = nullptr;
  sockaddr_in client_address_;
  int client_fd_;
  int server_fd_ = -1;
  void* connect_timer_ = nullptr;
  void* client_write_event_ = nullptr;
  void* client_read_event_ = nullptr;
  void* server_write_event_ = nullptr;
  void* server_read_event_ = nullptr;
  // Edge-triggered read watch of a second descriptor of the client socket, while the client's reads are off: it wakes
  // on what arrives without the data being taken, so a reset shows. Made at the first pause.
  void* client_watch_event_ = nullptr;
  int client_watch_fd_ = -1;
  // The client's reads are off: paused, or its end was read.
  bool reads_off_ = false;
  // The probes were asked for at the first pause, and could be set.
  bool probes_tried_ = false;
  bool probed_ = false;
  // The client's end came, read or seen.
  bool client_ended_ = false;
  // Ticks while the bound runs or the client is polled; null when neither.
  void* client_tick_ = nullptr;
  EndBound bound_;
  // The relay told once that its client cannot be watched.
  bool unwatched_told_ = false;
  // Bytes of the upload handed to the ZEB socket.
  uint64_t handed_ = 0;
  // Bytes of the download written to the client, and of those the ones its side took, as last seen.
  uint64_t written_down_ = 0;
  uint64_t delivered_down_ = 0;
  // A released client's socket whose kernel still holds the end of the download for it: kept, with no events, so the
  // bound sees the client taking it.
  int tail_fd_ = -1;

  struct Relay {
    size_t pending = 0;
    size_t offset = 0;
  };
  Relay upstream_;
  Relay downstream_;
  // Both directions' bytes, the larger part of a connection, in pages that go back to the system with it. The request
  // head is parsed by its length, so the upstream buffer needs no byte past it for a terminator (that byte would map
  // a whole page more). Null when the pages could not be had: the listener then refuses the connection.
  memory::PageBuffer relay_pages_{2 * kRelayBufferSize};
  char* const downstream_buffer_ = relay_pages_.data();
  char* const upstream_buffer_ = downstream_buffer_ != nullptr ? downstream_buffer_ + kRelayBufferSize : nullptr;

  bool fallback_mode_ = false;
  // Each direction's end of stream has been passed on; the connection closes once both have.
  bool upstream_ended_ = false;
  bool downstream_ended_ = false;
  bool data_seen_ = false;
  // The client sent a byte: its request head, or bytes its relay read.
  bool client_asked_ = false;
  // The reason of the core's refusal that waits for the client's word (JudgeLimitedClient).
  int limit_reason_ = 0;
  // Bytes the client sent crossed to the edge.
  bool uploaded_ = false;
  bool success_reported_ = false;
  // Nothing of the relay runs any more: it failed and waits for the observer's call, or it closed.
  bool halted_ = false;
  // The upload reached the edge whole: every byte the client sent and its end were acknowledged, or nothing was sent
  // after the edge's whole side came.
  bool upload_delivered_ = false;
  char request_id_[33] = {};
  std::shared_ptr<ZebProxyConnectionInfo> info_;
  int local_port_;

  // Fills `info_` for a destination; the address is cut to 511 characters.
  void CreateConnectionInfo(const std::string& address, int port, const char* proxy_type);

 private:
  friend class testing::KeltoZebServicePeer;
  using Entry = void (AbstractZebProxyConnection::*)();
  // C trampolines that keep the connection alive while the member runs.
  template <Entry entry>
  static void Trampoline(void* self);
  template <Entry entry>
  static void EventTrampoline(int fd, short what, void* self);

  void OnZebConnected();
  void OnDirectConnected();
  void OnConnectTimeout();
  // Both directions ended: the client goes at once; a ZEB socket stays until the edge has every byte the client sent.
  void Finish();
  // Closes the ZEB socket's write side and follows how that ends: delivered, nothing more (or Close once the client
  // is gone); not delivered, a failure of the relay, reported whether or not the client is still there.
  void AwaitUploadEnd();
  // The watched client socket woke: a reset or error there is the client's end, judged as any other; an end there
  // starts the bound.
  void OnClientWake();
  void StopWatchingClient();
  // Frees every event and timer; a notice of the ZEB socket that still comes finds the relay halted.
  void Halt();
  // A failure of the road before data: goes direct when SupportFallback allows, else reports onConnectionFailed and
  // closes; silently closes when the client left before sending anything.
  void TryToFallback(int reason);
  void ClientFailed();
  void OnFallbackResolved(int err, int count, const char** addresses);
  static void DnsTrampoline(int err, int count, const char** addresses, void* user);
  // Runs the follow-up abort on the major worker if this connection still exists then.
  std::function<void()> AbortLater();
};

}  // namespace zeb
}  // namespace kelto
