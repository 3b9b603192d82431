// Helpers shared by the configuration-manager tests: a temporary work directory,
// the test process's own folder, a configuration manager set up in it, a capture of
// SDK-log lines and a report service that records what it gets.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/container.h"
#include "src/iqxreportservice.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {
namespace testsupport {

// The folder for temporary files: TMPDIR when it names one, else /tmp.
inline std::string tempBase() {
    const char* base = getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A new folder named after the prefix in tempBase(); "" when none was made.
inline std::string makeTempFolder(const std::string& prefix) {
    std::string tmpl = tempBase() + "/" + prefix + "XXXXXX";
    const char* made = mkdtemp(&tmpl[0]);
    return made ? made : "";
}

// A temporary folder, removed with what it holds when this goes.
class TempDir {
public:
    TempDir() : path_(makeTempFolder("qx_rest_")) {}
    ~TempDir() {
        if (!path_.empty()) QXPathUtil::removeFile(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One folder per test process for what outlives a test: the key store's directory (fixtures point it at
// a folder of their own and then back here) and the shared user defaults (opened once, at the container
// root of that moment). So nothing reaches HOME, and a write that comes after a test restored the
// directory, or the defaults' later writes, bring back no removed folder. The folder is made by the first
// write into it, so a process that never writes there (a child that leaves by _Exit) leaves none, and it
// is removed when the process that named it exits.
class ProcessFolder {
public:
    ProcessFolder() : owner_(getpid()) {
        std::random_device random;
        char tag[32];
        std::snprintf(tag, sizeof tag, "%d_%08x%08x", static_cast<int>(owner_), random(), random());
        path_ = tempBase() + "/qx_process_" + tag;
        QXFileKeyStore::setDirectory(path_ + "/keys");
        plat::Container::setRoot(path_ + "/container");
        plat::UserDefaults::standard();
        plat::Container::setRoot("");
    }
    ~ProcessFolder() {
        if (getpid() == owner_) QXPathUtil::removeFile(path_);
    }
    ProcessFolder(const ProcessFolder&) = delete;
    ProcessFolder& operator=(const ProcessFolder&) = delete;

private:
    std::string path_;
    pid_t owner_;
};
inline ProcessFolder gProcessFolder;

// A private deployment: server list off, message sync and REST on loopback peers.
inline void useLoopbackPeers(QXChatConfigs& options, int chatPort, const std::string& restUrl) {
    std::shared_ptr<QXChatPrivateConfigs> priv = options.privateConfigs();
    priv->enableDnsConfig = false;
    priv->setChatServer("127.0.0.1");
    priv->chatPort = chatPort;
    priv->setRestServer(restUrl);
}

// A configuration manager over a database in `dir`, set up with `options`.
inline std::shared_ptr<QXConfigManager> makeConfigManager(const std::string& dir,
                                                          std::shared_ptr<QXChatConfigs> options) {
    auto paths = std::make_shared<QXPathUtil>(dir, "", "");
    auto config = std::make_shared<QXConfigManager>(std::make_shared<QXDatabase>(paths), paths, nullptr);
    config->init(options);
    return config;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Collects SDK-log lines; they arrive on the log's callback queue.
class LogCapture : public QXLogCallbackInterface {
public:
    LogCapture() {
        // Lines an earlier test posted (they gather before they are written) must not reach this capture.
        QXLog::getInstance(0).drain(std::chrono::seconds(5));
        QXLog::getInstance(0).addLogCallback(this);
    }
    ~LogCapture() override { QXLog::getInstance(0).removeLogCallback(this); }

    void onLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        cv_.notify_all();
    }

    // Waits (bounded) until a line ends with the text.
    bool waitForSuffix(const std::string& text, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return countSuffixLocked(text) > 0; });
    }

    // Waits (bounded) until some line contains the text.
    bool waitForText(const std::string& text, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& l : lines_) {
                if (l.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    bool containsText(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    size_t countSuffixLocked(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines_) {
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++n;
        }
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class RecordingReportService final : public IQXReportService {
public:
    void sendReportItem(const QXDataReportInterface::QXSysProperty& property) override {
        std::lock_guard<std::mutex> lock(mutex_);
        properties_.push_back(property);
    }
    void sendReportItem(const QXRequestReport::Operation& operation) override {
        std::lock_guard<std::mutex> lock(mutex_);
        operations_.push_back(operation);
    }
    std::vector<QXRequestReport::Operation> operations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return operations_;
    }
    std::vector<QXDataReportInterface::QXSysProperty> properties() {
        std::lock_guard<std::mutex> lock(mutex_);
        return properties_;
    }

private:
    std::mutex mutex_;
    std::vector<QXRequestReport::Operation> operations_;
    std::vector<QXDataReportInterface::QXSysProperty> properties_;
};

}  // namespace testsupport
}  // namespace quorvix
