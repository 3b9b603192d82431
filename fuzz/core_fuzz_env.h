// One core set up once per fuzz process: a temporary work path, a configuration manager and
// a session manager that never log in, so the parsers of outside input run as in the client.
// Every endpoint points at a refused loopback port: no input can reach a real network.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "src/only_push/qxdatabase.h"
#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/qxdnsmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {
namespace fuzz {

struct CoreFuzzEnv {
  static CoreFuzzEnv& get() {
    static CoreFuzzEnv* env = new CoreFuzzEnv();  // lives for the process, like the log
    return *env;
  }

  void writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string dir;
  std::shared_ptr<QXChatConfigs> options;
  std::shared_ptr<QXDatabase> database;
  std::shared_ptr<QXConfigManager> config;
  std::shared_ptr<QXSessionManager> session;

 private:
  CoreFuzzEnv() {
    char pattern[] = "/tmp/qx_fuzz_XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "/tmp";
    static std::string removed;
    removed = dir;
    // The log's own thread may still be writing a file there at exit: a folder left behind is no failure.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    QXLog::getInstance(0).setLogPath(dir);
    QXLog::getInstance(1).setLogPath(dir);
    QXLog::getInstance(0).setLogLevel(QXLog::QXLogLevelError);

    const std::string refused = "http://127.0.0.1:1/server.json";
    QXDNSManager::Settings settings = QXDNSManager::builtinSettings();
    settings.dnsUrl = settings.dnsUrlHttps = settings.dnsIp = refused;
    settings.resolverIp1 = settings.resolverIp2 = settings.tcpResolverAddress = "127.0.0.1";
    settings.tcpResolverPort = 1;
    QXDNSManager::setDefaultSettings(settings);

    options = std::make_shared<QXChatConfigs>("", dir, "org#app", 0);
    options->privateConfigs()->enableDnsConfig = false;
    auto paths = std::make_shared<QXPathUtil>(dir, "", "");
    database = std::make_shared<QXDatabase>(paths);
    config = std::make_shared<QXConfigManager>(database, paths, nullptr);
    config->init(options);
    config->editLoginInfo([](QXConfigManager::LoginInfo& info) { info.mUserName = "me"; });
    session = std::make_shared<QXSessionManager>(config);
  }
};

}  // namespace fuzz
}  // namespace quorvix
