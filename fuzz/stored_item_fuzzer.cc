// Reads what an earlier launch left in the key store as the client reads it: the dictionary item's file with
// arbitrary bytes in it (damaged, cut, or sealed by another key), and well-sealed items holding arbitrary
// dictionary text, through the key-chain dictionary, the stored push token and its time, and the configuration
// manager's reuse of a stored login token. The store lives in memory-backed temporary space, under a fixed key.
//
// Input: ops until it runs out, each a byte (% 4) and bytes: 0 the item file's bytes; 1 the item's sealed text;
// 2 a key and value set through the dictionary; 3 the item removed.

#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/core_fuzz_env.h"
#include "src/utils/qxencryptutils.h"
#include "src/utils/qxkeychainutil.h"
#include "src/utils/qxkeystore.h"

namespace {

using quorvix::QXFileKeyStore;
using quorvix::QXKeyChainUtil;

struct Env {
  Env() {
    char pattern[] = "/dev/shm/qx_fuzz_keys_XXXXXX";
    char* made = mkdtemp(pattern);
    root = made ? made : quorvix::fuzz::CoreFuzzEnv::get().dir;
    static std::string removed;
    removed = root;
    std::atexit([] { std::filesystem::remove_all(removed); });
    QXFileKeyStore::setDirectory(root + "/keys");
    QXFileKeyStore::setStoreKey(std::string(QXFileKeyStore::kStoreKeyBytes, '\x5a'));
    // One write names the dictionary's file.
    QXKeyChainUtil::shareKeyChain().setObject(std::string("x"), "x");
    for (const auto& entry : std::filesystem::directory_iterator(root + "/keys")) {
      if (entry.path().extension() == ".item") item = entry.path().string();
    }
    if (item.empty()) std::abort();
  }
  std::string root;
  std::string item;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();
  quorvix::fuzz::CoreFuzzEnv& core = quorvix::fuzz::CoreFuzzEnv::get();
  QXKeyChainUtil& keyChain = QXKeyChainUtil::shareKeyChain();
  FuzzedDataProvider input(data, size);
  for (int ops = 0; ops < 8 && input.remaining_bytes() > 0; ++ops) {
    const int op = input.ConsumeIntegral<uint8_t>() % 4;
    switch (op) {
      case 0:
        std::ofstream(env->item, std::ios::binary | std::ios::trunc) << input.ConsumeRandomLengthString(1024);
        break;
      case 1: {
        const std::string text = input.ConsumeRandomLengthString(1024);
        if (QXFileKeyStore::shared().update(keyChain.perferenceDic(), text) != 0) {
          QXFileKeyStore::shared().add(keyChain.perferenceDic(), text);
        }
        break;
      }
      case 2: {
        const std::string key = input.ConsumeRandomLengthString(32);
        keyChain.setObject(input.ConsumeRandomLengthString(64), key);
        break;
      }
      default:
        QXFileKeyStore::shared().remove(keyChain.perferenceDic());
        break;
    }
    // The readers of a launch: the whole dictionary, one key, the push token and the login token.
    keyChain.resultOfSecQuery();
    keyChain.objectForKey("qxPushToken");
    std::string token;
    long long time = 0;
    quorvix::QXEncryptUtils::getTokenFromPlatform("me", token, time);
    core.config->editLoginInfo([](quorvix::QXConfigManager::LoginInfo& login) {
      login.mToken.clear();
      login.mTokenTime = -1;
      login.mPassword.clear();  // a token too old to reuse is not fetched again
    });
    core.config->token(token, false, nullptr);
  }
  return 0;
}
