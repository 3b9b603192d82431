#include "testing/engine/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelto::testing {

int OpenLoopbackUdpSocket(uint16_t* port, int buffer_bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (buffer_bytes > 0) {
    // Best effort: above the system's cap the kernel grants the cap, which GrantedBuffers shows.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
  }
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname then writes
  // it into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  *port = ntohs(addr.sin_port);
  return fd;
}

UdpSocketBuffers GrantedBuffers(int fd) {
  UdpSocketBuffers buffers;
  socklen_t len = sizeof(buffers.receive);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers.receive, &len) != 0) buffers.receive = 0;
  // getsockopt overwrites len with the size it stored, so it is set again for the second call.
  len = sizeof(buffers.send);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers.send, &len) != 0) buffers.send = 0;
  return buffers;
}

uint64_t SocketReceiveDrops(uint16_t port) {
  FILE* file = std::fopen("/proc/net/udp", "r");
  if (file == nullptr) return 0;
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ref pointer drops"
  char wanted[32];
  // Port 5000 gives 0100007F:1388, the address as a little-endian machine prints it and the port
  // in four upper-case hex digits.
  std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
  char line[512];
  uint64_t drops = 0;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    char local[64];
    if (std::sscanf(line, "%*s %63s", local) != 1 || std::strcmp(local, wanted) != 0) continue;
    // The drop count is the line's last field.
    const char* last = nullptr;
    char* save = nullptr;
    for (char* token = strtok_r(line, " \t\n", &save); token != nullptr; token = strtok_r(nullptr, " \t\n", &save)) {
      last = token;
    }
    if (last != nullptr) drops = std::strtoull(last, nullptr, 10);
    break;
  }
  std::fclose(file);
  return drops;
}

}  // namespace kelto::testing
