/*
 * Creates the process-wide services once and opens the key/value storage only when somebody first
 * asks for it. Opening and closing the storage are both tasks on the major worker, which
 * serialises them, while a storage already published is handed out without visiting that worker.
 * When there is no major worker, the prepare and cleanup steps do nothing.
 */
#include "engine/main/rtc_globals.h"

#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace rtc {

RtcGlobals& RtcGlobals::Instance() {
  // Deliberately leaked: tearing the globals down at exit would race the runtime's own exit handlers.
  static RtcGlobals* globals = new RtcGlobals();
  return *globals;
}

RtcGlobals::RtcGlobals() {
  utils::InitializeUtils();
  dns_parser_manager_ = commons::dns_parser_manager::Create();
  event_bus_ = std::make_unique<utils::EventBus>();
  log_source_ = std::make_unique<WebrtcLogSource>();
}

void RtcGlobals::PrepareService() {
  std::shared_ptr<base::BaseWorker> worker = utils::major_worker();
  if (!worker) return;
  worker->sync_call(KL_FROM_HERE, [this] {
    // An existing set is kept, so a pointer obtained from event_reporters() survives a repeated
    // call.
    if (!event_reporters_) event_reporters_ = std::make_unique<std::set<IRtcEventReporter*>>();
    return 0;
  });
}

void RtcGlobals::CleanupService() {
  std::shared_ptr<base::BaseWorker> worker = utils::major_worker();
  if (!worker) return;
  worker->sync_call(KL_FROM_HERE, [this] {
    if (storage_) storage_->Close();
    storage_.reset();
    return 0;
  });
}

std::shared_ptr<utils::Storage> RtcGlobals::Storage() {
  std::shared_ptr<utils::Storage> storage = std::atomic_load(&storage_);
  if (storage) return storage;
  std::shared_ptr<base::BaseWorker> worker = utils::major_worker();
  if (!worker) return utils::Storage::CreateEmpty();
  worker->sync_call(KL_FROM_HERE, [this] {
    // Two callers can both miss the check above; the second task finds the first one's storage and
    // leaves it.
    if (storage_) return 0;
    std::shared_ptr<utils::Storage> created = utils::Storage::Create();
    std::string path = commons::get_data_dir() + kStorageName;
    if (!created->Open(path)) {
      commons::log(commons::kLogError, "open cache storage failed at path:%s", path.c_str());
      // The empty storage is published like a real one, so later calls return it without retrying
      // the file until CleanupService drops it.
      created = utils::Storage::CreateEmpty();
    }
    std::atomic_store(&storage_, created);
    return 0;
  });
  return std::atomic_load(&storage_);
}

}  // namespace rtc
}  // namespace kelto
