/*
 * Builds a network platform from files in a temporary directory and from copies of the host's
 * fields, then sets it for the whole process. The route and resolver setters rewrite their files
 * in place, while a changed field counts only after another install(). The notifier callback
 * travels the other way: the installed platform stores it in the host, and fire_change() runs it.
 */
#include "testing/engine/fake_network_host.h"

#include <filesystem>
#include <cstring>
#include <fstream>

#include "engine/runtime/commons/ip.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace testing {

FakeNetworkHost::FakeNetworkHost() : root_(make_temp_directory()) {
  // The directories come first: an ofstream does not create a missing parent, and the writes below
  // would vanish without an error.
  std::filesystem::create_directories(root_ + "/proc/net");
  set_route("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
  set_ipv6_route("");
  set_resolv_conf("");
  install();
}

FakeNetworkHost::~FakeNetworkHost() {
  commons::network::set_network_platform(commons::network::default_network_platform());
  std::filesystem::remove_all(root_);
}

void FakeNetworkHost::add_interface(const std::string& name, const std::string& address) {
  commons::network::interface_address entry;
  entry.name = name;
  std::memset(&entry.address, 0, sizeof(entry.address));
  commons::ip::sockaddr_t parsed = commons::ip::to_address(address, 0);
  // Only sizeof(parsed) bytes are copied; the zeroing above leaves any rest of the entry's address
  // defined.
  std::memcpy(&entry.address, &parsed, sizeof(parsed));
  interfaces_.push_back(entry);
  install();
}

void FakeNetworkHost::set_route(const std::string& content) { std::ofstream(root_ + "/proc/net/route") << content; }

void FakeNetworkHost::set_ipv6_route(const std::string& content) {
  std::ofstream(root_ + "/proc/net/ipv6_route") << content;
}

void FakeNetworkHost::set_resolv_conf(const std::string& content) { std::ofstream(root_ + "/resolv.conf") << content; }

void FakeNetworkHost::install() {
  commons::network::network_platform platform;
  // The lambdas hold copies, so they keep the values of this call whatever is assigned later. The
  // two notifier lambdas hold `this` instead, which is why the destructor replaces the platform
  // before the host goes.
  auto status_now = status;
  auto wifi_now = wifi;
  auto version = system_version;
  auto interfaces = interfaces_;
  platform.reachability = [status_now] { return status_now; };
  platform.wifi = [wifi_now] { return wifi_now; };
  platform.radio = radio;
  platform.system_version = [version] { return version; };
  platform.interfaces = [interfaces] { return interfaces; };
  platform.start_notifier = [this](std::function<void()> on_change) { on_change_ = std::move(on_change); };
  platform.stop_notifier = [this] { on_change_ = nullptr; };
  platform.proc_root = root_ + "/proc";
  platform.resolv_conf = root_ + "/resolv.conf";
  platform.radio_bound_ms = radio_bound_ms;
  commons::network::set_network_platform(std::move(platform));
}

void FakeNetworkHost::fire_change() {
  if (on_change_) on_change_();
}

}  // namespace testing
}  // namespace kelto
