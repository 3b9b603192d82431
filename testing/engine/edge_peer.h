#pragma once

// P-EDGE, an edge server on 127.0.0.1 standing in for the edge network. It runs kut with the crypto link (a proof for
// "127-0-0-1.edge.kelto.net" chaining to TestCa::Shared(), which clients trust as their on-premises root) on a loop and
// thread of its own. A client link joins with PJoinDDDClientReq as its early data and is answered PJoinDDDClientRes on
// a control stream the edge opens; each PConnectDDDClientReq opens TCP to the upstream of its chain and is answered
// PConnectDDDClientRes; the client's data stream then carries a nested kut server (TCP-mode frames: a u16 length
// counting itself, then the datagram) whose join (PJoinDDDServerReqV2) is recorded and whose first stream is relayed
// both ways to the upstream, half-close passed through. After the upstream's end the edge ends the relay as the test
// asks (RelayEnd), or resets the download part way (an upstream that failed). An upstream's error (a reset) resets the
// download once the client acknowledged every byte the upstream sent before it, whether the edge's read or its write
// met the error first. An upload the client ended normally reaches the upstream whole, then its end: what kut took in
// stays the edge's to read to its end even after the nested session or its tunnel went. An upload that ended with an
// error, or was cut before its end, resets the upstream at once (and the download with it). A connection that is over
// is let go, its upstream socket closed (reset when the client's upload did not end normally), once it holds no byte
// for either side: the upload read to its end and written out to the upstream, the download acknowledged by the client
// or failed. An upstream socket closed for a failed upload is reset whatever state its dial is in. A client link that
// closed goes with the connections it carried, and with those that never had a tunnel (their connect not answered
// yet, or no data stream of the client come), whose upstreams are reset: the edge cannot have heard of their end.
// Tests script the join and connect codes, silence, holding back what the relayed streams read or what the dials came
// to, resetting the uploads, closing the data streams or the nested sessions before data, killing the links and
// stalling the edge, and read what arrived, including each upstream socket's local port and how the client ended each
// data stream. Every wait is bounded; the destructor stops the thread. Its facility table installs the process's
// transport log delegate, so it is made before the engine starts and destroyed after it stops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/rtc_core/edge_messages.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/rte_facility_delegate.h"
#include "engine/transport/transport_delegate.h"

namespace kelto::testing {

struct EdgeJoinScript {
  uint32_t code = 0;
  bool silent = false;
  // Answered only when the test lets go (EdgePeer::answer_held_joins).
  bool held = false;
  uint64_t server_ts = 0;

  static EdgeJoinScript ok() { return EdgeJoinScript(); }
  static EdgeJoinScript with_code(uint32_t code) {
    EdgeJoinScript s;
    s.code = code;
    return s;
  }
  static EdgeJoinScript silence() {
    EdgeJoinScript s;
    s.silent = true;
    return s;
  }
  static EdgeJoinScript held_answer() {
    EdgeJoinScript s;
    s.held = true;
    return s;
  }
};

class EdgePeer {
 public:
  struct Upstream {
    std::string host;  // an IPv4 text
    uint16_t port = 0;
  };

  EdgePeer();
  ~EdgePeer();
  EdgePeer(const EdgePeer&) = delete;
  EdgePeer& operator=(const EdgePeer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  void set_chain(uint32_t chain_id, const std::string& host, uint16_t port);
  void set_join(const EdgeJoinScript& script);
  // 0 connects the upstream first; any other code is answered at once.
  void set_connect_code(uint32_t code);
  // How the edge ends a relayed connection after the upstream's end, once it handed the client every byte. Read when
  // a connect request arrives.
  enum class RelayEnd {
    // The download direction ends normally; the client's upload goes on.
    kDownload,
    // Both directions end normally at once.
    kBothWays,
    // The download ends, then the nested session closes normally at once: kut delivers what it holds first.
    kSessionClose,
    // The download ends; once the client acknowledged every byte and the end, the nested session closes normally.
    kSessionCloseWhenAcknowledged,
    // The download ends; once the client acknowledged every byte and the end, the client's data stream, the tunnel of
    // the nested session, closes normally.
    kTunnelCloseWhenAcknowledged,
    // The download ends; once the client acknowledged every byte and the end, the nested session sends a stream frame
    // of the download again, as a spurious retransmission overtaken by the end would arrive: an early one, the last
    // one, or one past the end.
    kDuplicateEarlyFrame,
    kDuplicateLastFrame,
    kFramePastTheEnd,
  };
  void set_relay_end(RelayEnd end);
  // Once `bytes` of the download were handed to the client, the edge resets the download direction with an error, as
  // when its upstream connection fails; the upload direction stays open. 0 (the default) never. Read when a connect
  // request arrives.
  void set_reset_download_after(uint64_t bytes);
  // While set, the edge closes each relayed connection's nested session normally (no error code, the usual delay) as
  // soon as the client opens its relayed stream, before any byte crossed either way; the upstream, reached, is reset.
  // Read when a connect request arrives.
  void set_close_session_before_data(bool close);
  // While held, the relayed streams take nothing of what the clients send: it waits in kut, whose flow control stops
  // the clients once the window is spent, and stays there whatever ends meanwhile. Letting go reads what waited,
  // passes it upstream and goes on. A client's first window is its own: kut opens it from the round trip the client
  // measured, so on a slow host it may take a whole upload in; see set_spend_client_credit.
  void hold_reads(bool hold);
  // While set, each relayed stream first takes in and drops as much of its client's upload as the client may have
  // sent on its own first window (the bound of it the edge draws from its own clock: its `credit`, see UploadState),
  // whether reads are held or not, and keeps its window for the upload at kut's smallest, never tuned by the round
  // trip. A client that sends that much filler first then has at most kHeldWindow more in flight while reads are held,
  // whatever the round trip. Read when a connect request arrives.
  void set_spend_client_credit(bool spend);
  static constexpr uint64_t kHeldWindow = 32 << 10;
  // As hold_reads, for the relayed streams of the connections to chain `chain_id` alone: the others read on.
  void hold_chain_reads(uint32_t chain_id, bool hold);
  // While not 0, letting go of held reads takes at most `bytes` of what each relayed stream kept in one turn of the
  // edge's thread, and the rest in the turns after, as an edge that serves its connections in turns; what arrives
  // meanwhile waits behind it. 0 (the default) takes all of it in the one turn.
  void set_release_step(size_t bytes);
  // While not 0, each relayed stream takes at most `bytes_per_second` of what its client sends, a piece every
  // kPaceMs; the rest waits in kut, whose flow control slows the client to that rate. 0 (the default) takes what
  // waited and goes on at full speed. Held reads take nothing either way.
  void set_read_rate(uint64_t bytes_per_second);
  // While set, the edge waits after each dial (at most a few seconds) until the upstream socket holds its peer's end:
  // an origin that accepts and ends at once is then seen before the dial's completion. Tests order that race with it.
  void await_upstream_end_on_dial(bool await);
  // While held, the edge does not see its dials end: a dial may connect (its origin accepts it) or fail, and the edge
  // neither answers its client nor relays until it lets go; what each dial came to is seen then. Tests order the end
  // of a client's link before the dial's with it.
  void hold_dials(bool hold);
  // While dials are held: waits at most `bound` until the edge met the end of the newest connection's dial and holds
  // it unseen; false when it did not come. An origin's accept comes before that on its own thread.
  bool AwaitHeldDial(std::chrono::milliseconds bound);
  static constexpr int kPaceMs = 20;
  // While reads are held, reads at most `bytes` of what the relayed stream of connection `connection` (numbered as
  // RelayProgress says) kept and passes them upstream; the rest stays. Tests read in bursts with it.
  void read_held(uint64_t connection, size_t bytes);
  // Closes every client data stream both ways.
  void close_data_streams();
  // Resets the upload direction of every relayed stream with an error, as when the upstream stopped taking bytes; the
  // download direction goes on.
  void reset_uploads();
  // Closes every client link at once, as a failed edge would.
  void kill_links();
  // Writes raw bytes on the control stream of every live link (malformed answers, unknown uris).
  void send_control(const std::string& bytes);
  // Stalls the edge's thread while `during` runs on it: nothing the edge takes in is handled until it returns, and what
  // arrived meanwhile is then handled in the order it arrived. Tests order a race with it.
  void Stalled(const std::function<void()>& during);
  // Only inside Stalled: waits at most `bound` until a datagram waits on the edge's socket; false when none came.
  bool AwaitDatagram(std::chrono::milliseconds bound);
  // Only inside Stalled: waits at most `bound` until the newest connection's upstream socket holds its peer's end (a
  // close or a reset) unread; false when it did not come.
  bool AwaitUpstreamEnd(std::chrono::milliseconds bound);

  // Sends the join answers the script held.
  void answer_held_joins();
  // Waits at most `bound` until the newest client link's join answer went out in a packet of the edge: on loopback it
  // then waits on the client's socket until the client reads. False when it did not go out in time.
  bool AwaitJoinAnswerSent(std::chrono::milliseconds bound);

  std::vector<zeb::protocol::PJoinDDDClientReq> joins() const;
  std::vector<zeb::protocol::PConnectDDDClientReq> connects() const;
  std::vector<zeb::protocol::PJoinDDDServerReqV2> server_joins() const;
  // How the client ended its connections' data streams on live links, in the order the ends came: the connection's
  // number (as RelayProgress says) and whether it was a reset rather than a normal end. Only the first close of each
  // counts; a stream cut with its link is not the client's end.
  struct TunnelEnd {
    uint64_t connection = 0;
    bool reset = false;
    bool operator==(const TunnelEnd& other) const { return connection == other.connection && reset == other.reset; }
    friend std::ostream& operator<<(std::ostream& out, const TunnelEnd& end) {
      return out << "#" << end.connection << (end.reset ? " reset" : " normal end");
    }
  };
  std::vector<TunnelEnd> tunnel_ends() const;
  // Local ports of the upstream sockets, in connect order.
  std::vector<uint16_t> upstream_ports() const;
  // Connections whose upstream connected.
  size_t relayed() const;
  // Connections are numbered from 1 in the order their connect requests arrive.
  struct RelayProgress {
    // The newest connection's number, 0 before the first, and whether the edge still holds it.
    uint64_t connection = 0;
    bool held = false;
    // Of that connection's relayed stream while the edge holds it: the bytes the client's side acknowledged, and
    // whether the stream holds bytes it has not sent because the client's side gave it no room (its flow control
    // window is spent).
    uint64_t acknowledged = 0;
    bool waits_for_client = false;
    // Datagrams the client link of that connection sent and took in so far: moves while the link lives, however slowly
    // its losses are repaired.
    uint64_t link_datagrams = 0;
    // The newest connection whose relayed stream the edge ended after the upstream's end and whose end the client
    // acknowledged, so it holds every byte and the end; 0 when none.
    uint64_t newest_acknowledged_end = 0;
    // The newest connection whose relay the edge ended as set_relay_end or set_reset_download_after asked beyond the
    // download's end, with that end carried out: a reset sent, a session closed (once kut let the connection go), a
    // tunnel closed, a frame sent again; 0 when none.
    uint64_t newest_scripted_end = 0;
  };
  // Waits for the edge's thread at most 10 s; all zero when it did not answer in time.
  RelayProgress relay_progress();
  // Of each connection the edge holds, in number order: the bytes of the client's upload that reached the edge, those
  // of them its relayed stream took in and the edge has not read (while reads are held), whether the client's end of
  // the upload has come, and whether the nested session or its tunnel has ended. Waits for the edge's thread at most
  // 10 s; false when it did not answer.
  // With set_spend_client_credit: the client's credit, known once its relayed stream appeared (0 before), and how
  // much of it the edge has taken and dropped; neither counts in `received` or `unread`.
  struct UploadState {
    uint64_t connection = 0;
    uint64_t received = 0;
    uint64_t unread = 0;
    bool end_arrived = false;
    bool tunnel_ended = false;
    uint64_t credit = 0;
    uint64_t credit_taken = 0;
  };
  bool uploads(std::vector<UploadState>* states);
  // Waits at most `bound` until the upload state of connection `connection` meets `ready`, looking again after each
  // turn of the edge and at least every 100 ms; returns the state seen last (connection 0 while the edge holds none
  // such).
  UploadState AwaitUpload(uint64_t connection, const std::function<bool(const UploadState&)>& ready,
                          std::chrono::milliseconds bound);
  // Connections the edge still holds, after dropping those that are over (refused, closed by the client, or ended
  // both ways) and hold no byte for either side.
  size_t live_connections();
  // Client links the edge still holds, after dropping those whose session closed.
  size_t live_links();
  // Metas of the data streams the clients opened.
  std::vector<std::string> data_stream_metas() const;
  // The edge's turns so far: each packet it took in, each move of an upstream socket and each run of its timers adds
  // one once handled. A test waiting on the edge's state looks again after each.
  uint64_t turns() const;
  // Waits at most `bound` for a turn after `seen`; false when none came.
  bool AwaitTurn(uint64_t seen, std::chrono::milliseconds bound) const;

 private:
  class Link;
  class Connection;
  class Server;

  // Whether reads are held for every connection or for those to `chain_id`.
  bool ReadsHeld(uint32_t chain_id);
  // Counts the client's first close of a connection's data stream, named by the stream's meta.
  void NoteTunnelEnd(const std::string& meta, bool reset);
  // Counts a turn of the edge's thread and wakes who waits for one.
  void NoteTurn();
  // Counts the turn of a callback once it returns, whatever it destroyed.
  class TurnScope {
   public:
    explicit TurnScope(EdgePeer* owner) : owner_(owner) {}
    ~TurnScope() { owner_->NoteTurn(); }
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;

   private:
    EdgePeer* owner_;
  };
  // Keeps the connection as the newest acknowledged end when its end was acknowledged, and as the newest scripted end
  // once its scripted end was done.
  void NoteEnds(const Connection& connection);
  // Waits at most `bound` until `met` holds on the edge's thread (with a server), looking again after each turn of the
  // edge and at least every `look_every`.
  bool AwaitOnThread(const std::function<bool()>& met, std::chrono::milliseconds bound,
                     std::chrono::milliseconds look_every);
  // Runs the task on the edge's thread and waits for it: a task the thread has not started within 10 s is dropped,
  // one it started is waited for to its end, so a task may refer to the caller's frame.
  void Call(std::function<void()> task);

  rte_runloop_t* loop_ = nullptr;
  rte_facility_delegate_t* table_ = nullptr;
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::map<uint32_t, Upstream> chains_;
  EdgeJoinScript join_;
  uint32_t connect_code_ = 0;
  RelayEnd relay_end_ = RelayEnd::kDownload;
  uint64_t reset_download_after_ = 0;
  bool close_session_before_data_ = false;
  bool spend_client_credit_ = false;
  std::atomic<bool> hold_reads_{false};
  std::set<uint32_t> held_chains_;
  std::atomic<uint64_t> read_rate_{0};
  std::atomic<size_t> release_step_{0};
  std::atomic<bool> await_upstream_end_on_dial_{false};
  std::atomic<bool> dials_held_{false};
  std::vector<zeb::protocol::PJoinDDDClientReq> joins_;
  std::vector<zeb::protocol::PConnectDDDClientReq> connects_;
  std::vector<zeb::protocol::PJoinDDDServerReqV2> server_joins_;
  std::vector<uint16_t> upstream_ports_;
  std::vector<TunnelEnd> tunnel_ends_;
  std::vector<std::string> data_metas_;
  size_t relayed_ = 0;
  uint64_t turns_ = 0;
  mutable std::condition_variable turned_;
  // Kept on the edge's thread.
  uint64_t newest_acknowledged_end_ = 0;
  uint64_t newest_scripted_end_ = 0;
};

}  // namespace kelto::testing
