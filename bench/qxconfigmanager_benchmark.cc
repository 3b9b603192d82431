// Cost of handing out a cached access token, the path every REST call takes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace {

// Sets up a config manager in a temporary directory, stores a login with a token, and times only
// the repeated restToken calls. Logging is limited to warnings meanwhile, then set to debug.
void BM_CachedRestToken(benchmark::State& state) {
    char tmpl[] = "/tmp/qx_bench_XXXXXX";
    // mkdtemp writes the final name into tmpl, which therefore has to be a writable array.
    std::string dir = mkdtemp(tmpl);
    quorvix::QXLog::getInstance(0).setLogLevel(quorvix::QXLog::QXLogLevelWarning);
    auto options = std::make_shared<quorvix::QXChatConfigs>("", dir, "org#app", 0);
    options->privateConfigs()->enableDnsConfig = false;
    auto paths = std::make_shared<quorvix::QXPathUtil>(dir, "", "");
    quorvix::QXConfigManager manager(std::make_shared<quorvix::QXDatabase>(paths), paths, nullptr);
    manager.init(options);
    // Done before the loop, with the token time set to now, so that the calls find a recent token
    // already in place.
    manager.editLoginInfo([](quorvix::QXConfigManager::LoginInfo& info) {
        info.mUserName = "u";
        info.mPassword = "p";
        info.mToken = std::string(180, 't');
        info.mTokenTime = quorvix::QXTimeUtil::intTimestamp();
    });
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.restToken(false, nullptr));
    }
    quorvix::QXLog::getInstance(0).setLogLevel(quorvix::QXLog::QXLogLevelDebug);
    quorvix::QXPathUtil::removeFile(dir);
}
BENCHMARK(BM_CachedRestToken);

}  // namespace

BENCHMARK_MAIN();
