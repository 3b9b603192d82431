#pragma once
// A TCP echo server on 127.0.0.1 standing in for an upstream of the local proxies. Each client gets its bytes back;
// when a client half-closes, the rest is echoed and then the write side is shut. Other modes make it an origin that
// speaks first: it greets and half-closes at once while it goes on reading, sends a download and shuts its write
// side, greets and then resets the connection, or sends a download and then resets it. Reads can be held, as a slow upstream's are. Runs its own thread
// with bounded waits, records every client's source port and the bytes received, and stops in its destructor.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace testing {

class TcpEchoPeer {
 public:
  enum class Mode {
    kEcho,
    // Sends the greeting, shuts its write side, keeps reading until the client ends.
    kGreetThenHalfClose,
    // Sends the download, then shuts its write side; what the client sends is read and not answered.
    kDownload,
    // Sends the greeting, then closes with a reset.
    kGreetThenReset,
    // Sends the download, then closes with a reset once the client acknowledged every byte and resets are not held.
    kDownloadThenReset,
  };
  static constexpr char kGreeting[] = "hello";

  explicit TcpEchoPeer(Mode mode = Mode::kEcho);
  // Bytes each client of kDownload receives: byte i is DownloadByte(i).
  void set_download_size(size_t size) { download_size_ = size; }
  static char DownloadByte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }
  ~TcpEchoPeer();
  TcpEchoPeer(const TcpEchoPeer&) = delete;
  TcpEchoPeer& operator=(const TcpEchoPeer&) = delete;

  uint16_t port() const { return port_; }
  // While held, nothing is read from any client: what they send waits in the kernel and behind it.
  void hold_reads(bool hold) { hold_reads_ = hold; }
  // While held, kDownloadThenReset keeps a client whose download was sent open instead of resetting it.
  void hold_resets(bool hold) { hold_resets_ = hold; }
  int accepted() const { return accepted_.load(); }
  // Every byte received, over all clients, in arrival order.
  std::string received() const;
  std::vector<uint16_t> client_ports() const;
  // Waits at most 5 s until `count` bytes arrived (over all clients); false on time-out.
  bool wait_received(size_t count) const;
  // Waits at most 5 s until `count` clients have ended their side of the stream; false on time-out.
  bool wait_ended(int count) const;
  // Of those, the clients whose stream ended with a reset rather than a normal end.
  int resets() const;
  // While false the bytes received are counted but not kept for received(): a run of many large uploads would
  // otherwise hold a copy of all of them.
  void set_recording(bool recording) { recording_ = recording; }
  // Of each client whose stream ended normally, the bytes it sent, in the order of their ends.
  std::vector<size_t> ended_sizes() const;

 private:
  struct Client {
    int fd = -1;
    std::string pending;
    bool read_closed = false;
    bool write_shut = false;
    // The download's next byte to send and its end; each send makes its piece from DownloadByte.
    size_t download_at = 0;
    size_t download_end = 0;
    size_t received = 0;
    bool HasToSend() const { return !pending.empty() || download_at < download_end; }
  };
  void Run();
  void Greet(Client& client);
  // Sends what the socket takes of the client's bytes; false when the connection failed.
  static bool SendSome(Client& client);

  Mode mode_;
  std::atomic<size_t> download_size_{0};
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<bool> hold_reads_{false};
  std::atomic<bool> hold_resets_{false};
  std::atomic<bool> recording_{true};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int ended_ = 0;
  int resets_ = 0;
  std::string received_;
  std::vector<size_t> ended_sizes_;
  std::vector<uint16_t> client_ports_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto
