/*
 * Declares the interface a host drives the service through, its configuration records and the
 * class that implements it. A host takes the object from createKeltoService, passes a record to
 * initializeEssential, uses the getters and calls release once for each initializeEssential call.
 * The getters for the context, bridge, configuration service and application id read what start-up
 * makes, so they give null or "" before it.
 */
#pragma once

// The engine's process-wide base service: brings up the globals, the log, the base context, the facility glue, the
// remote configuration, the predefined address list and the crash handler in that order, and tears them down when
// its last user releases it. At most one exists at a time; start-up, teardown and state run on the major worker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/facilities/miscellaneous/predefine_ip_list.h"
#include "engine/main/rtc_globals.h"
#include "engine/main/rtc_async_callback.h"
#include "engine/utils/log/kelto_logger.h"
#include "engine/utils/tools/ref_counted_object.h"

// Declared at global scope because it is libevent's C type; inside the namespace it would name a
// different one.
struct event_base;

namespace kelto {
namespace rtc {
class ConfigService;
class KeltoGenericBridge;
class XdumpHandler;
}  // namespace rtc

namespace base {

using PredefineIpListRef = kelto_refptr<rtc::PredefineIpList>;

// Known here by name only, which is enough for pointers and references. Code that destroys the
// owning pointer needs the full type.
class BaseContext;

// The short record for initializeEssential. Its strings are borrowed pointers and may be null: a
// null logFilePath leads to the default log file.
struct KeltoServiceConfigEssential {
  const char* appId = nullptr;
  const char* logFilePath = nullptr;
  // 0 selects kDefaultLogBytes through LogBytesFor.
  uint32_t logFileSizeInKB = 0;
  uint32_t logLevel = 0;
};

// The defaults here are for a host that fills the full record. The essential path overwrites
// several of them, so a changed default need not show there.
struct KeltoServiceConfiguration {
  bool enableAudioProcessor = true;
  bool enableAudioDevice = true;
  bool enableVideo = false;
  void* context = nullptr;
  const char* appId = nullptr;
  // Start-up gives this value to both the configuration service and the predefined address list,
  // so the two work for the same area.
  uint32_t areaCode = 0xFFFFFFFF;
  uint32_t channelProfile = 0;
  const char* logFilePath = nullptr;
  // 1024 KB is 1048576 bytes, the same size that LogBytesFor gives for 0.
  uint32_t logFileSizeInKB = 1024;
  uint32_t logLevel = 1;
  bool useStringUid = false;
  bool hasDomainLimit = false;
  bool domainLimit = false;
};

struct KeltoServiceConfigEx : KeltoServiceConfiguration {
  // In the milliseconds of the fields below, these are 5 minutes and 6 hours 20 minutes.
  static constexpr uint32_t kFirstPeriod = 300000;
  static constexpr uint32_t kSecondPeriod = 22800000;

  KeltoServiceConfigEx() = default;
  // Copies the base part and leaves the added fields at their defaults. The strings stay the
  // host's own.
  explicit KeltoServiceConfigEx(const KeltoServiceConfiguration& config) : KeltoServiceConfiguration(config) {}
  // Defaults with the switches off, the essential record's four fields and every area.
  explicit KeltoServiceConfigEx(const KeltoServiceConfigEssential& essential);

  uint32_t extendedValue = 0;
  const char* deviceId = nullptr;
  const char* deviceInfo = nullptr;
  const char* systemInfo = nullptr;
  const char* configDir = nullptr;
  // Stands in for logFilePath when that is null. It must end in "/" to be taken as a directory;
  // otherwise its last part becomes the log file's name.
  const char* dataDir = nullptr;
  const char* extraText = nullptr;
  uint32_t extendedValue2 = 0;
  uint32_t firstPeriodMs = kFirstPeriod;
  uint32_t secondPeriodMs = kSecondPeriod;
};

// Has no callbacks, only a virtual destructor, so an observer can be registered and destroyed
// through this type.
class IKeltoServiceObserver {
 public:
  virtual ~IKeltoServiceObserver() = default;
};

// Media objects of the interface. This engine makes none of them, so their types stay opaque.
class IRtcConnection;
class IRtmpConnection;
class ILocalAudioTrack;
class ILocalVideoTrack;
class IAudioPcmDataSender;
class IRemoteAudioMixerSource;
class IAudioEncodedFrameSender;
class IMediaPacketSender;
class IMediaPlayerSource;
class IRecordingDeviceSource;
class IAudioDeviceManager;
class IMediaNodeFactory;
class ICameraCapturer;
class IScreenCapturer;
class IVideoMixerSource;
class IVideoFrameTransceiver;
class IVideoFrameSender;
class IVideoEncodedImageSender;
class IRtmpStreamingService;
class IMediaRelayService;
class IRtmService;
class IExtensionControl;
// These records are passed by reference only, so their layout is not needed here.
struct RtcConnectionConfiguration;
struct RtcConnectionConfigurationEx;
struct RtmpConnectionConfiguration;
struct SenderOptions;

// The virtual operations keep this order: hosts built against the interface call them by position.
class IKeltoServiceEx {
 public:
  // Position decides which operation a built host reaches, so a new one belongs at the end. One
  // put in the middle would shift each later call to the wrong method.
  virtual int initialize(const KeltoServiceConfiguration& config) = 0;
  virtual int atExit() = 0;
  virtual int release() = 0;
  virtual int setAudioSessionPreset(int scenario) = 0;
  virtual int setAudioSessionConfiguration(const void* config) = 0;
  virtual int getAudioSessionConfiguration(void* config) = 0;
  virtual int setLogFile(const char* path, unsigned size) = 0;
  virtual int setLogFilter(unsigned filters) = 0;
  virtual IRtcConnection* createRtcConnection(const RtcConnectionConfiguration& config) = 0;
  virtual IRtmpConnection* createRtmpConnection(const RtmpConnectionConfiguration& config) = 0;
  virtual ILocalAudioTrack* createLocalAudioTrack() = 0;
  // Each overload has its own position, so these must not be merged or reordered either.
  virtual ILocalAudioTrack* createCustomAudioTrack(IAudioPcmDataSender* source) = 0;
  virtual ILocalAudioTrack* createCustomAudioTrack(IRemoteAudioMixerSource* source) = 0;
  virtual ILocalAudioTrack* createCustomAudioTrack(IAudioEncodedFrameSender* source, int mix_mode) = 0;
  virtual ILocalAudioTrack* createCustomAudioTrack(IMediaPacketSender* source) = 0;
  virtual ILocalAudioTrack* createMediaPlayerAudioTrack(IMediaPlayerSource* source) = 0;
  virtual ILocalAudioTrack* createRecordingDeviceAudioTrack(IRecordingDeviceSource* source) = 0;
  virtual IAudioDeviceManager* createAudioDeviceManager() = 0;
  virtual IMediaNodeFactory* createMediaNodeFactory() = 0;
  virtual ILocalVideoTrack* createCameraVideoTrack(ICameraCapturer* source) = 0;
  virtual ILocalVideoTrack* createScreenVideoTrack(IScreenCapturer* source) = 0;
  virtual ILocalVideoTrack* createMixedVideoTrack(IVideoMixerSource* source) = 0;
  virtual ILocalVideoTrack* createTranscodedVideoTrack(IVideoFrameTransceiver* transceiver) = 0;
  virtual ILocalVideoTrack* createCustomVideoTrack(IVideoFrameSender* source) = 0;
  virtual ILocalVideoTrack* createCustomVideoTrack(IVideoEncodedImageSender* source, const SenderOptions& options) = 0;
  virtual ILocalVideoTrack* createCustomVideoTrack(IMediaPacketSender* source) = 0;
  virtual ILocalVideoTrack* createMediaPlayerVideoTrack(IMediaPlayerSource* source) = 0;
  virtual IRtmpStreamingService* createRtmpStreamingService(IRtcConnection* connection, const char* app_id) = 0;
  virtual IMediaRelayService* createMediaRelayService(IRtcConnection* connection, const char* app_id) = 0;
  virtual IRtmService* createRtmService() = 0;
  virtual IExtensionControl* getExtensionControl() = 0;
  // The destructor takes up room in the virtual table as well, so it has to stay between these two
  // groups; moving it to the top would shift the operations above.
  virtual ~IKeltoServiceEx() = default;
  virtual int initializeEx(const KeltoServiceConfigEx& config) = 0;
  virtual int initializeEssential(const KeltoServiceConfigEssential& config) = 0;
  virtual IRtcConnection* createRtcConnectionEx(const RtcConnectionConfigurationEx& config) = 0;
  virtual int panic(void* exception) = 0;
  virtual ::event_base* getWorkerEventBase() = 0;
  virtual rtc::KeltoGenericBridge* getBridge() = 0;
  virtual BaseContext* getBaseContext() = 0;
  virtual void setBaseContext(BaseContext* context) = 0;
  virtual int setLogWriter(commons::ILogWriter* writer) = 0;
  virtual commons::ILogWriter* releaseLogWriter() = 0;
  virtual rtc::ConfigService* getConfigService() = 0;
  virtual const char* getAppId() = 0;
  virtual PredefineIpListRef getPredefineIpList() = 0;
  virtual void enableStringUid(bool enabled) = 0;
  virtual bool useStringUid() = 0;
  virtual unsigned getUidByUserAccount(const char* account) = 0;
  virtual int registerLocalUserAccount(const char* app_id, const char* account) = 0;
  virtual void* getDiagnosticService() = 0;
  virtual int registerKeltoServiceObserver(IKeltoServiceObserver* observer) = 0;
  virtual int unregisterKeltoServiceObserver(IKeltoServiceObserver* observer) = 0;
  // The one operation with a body besides the destructor, so an implementation may leave it out
  // and report "".
  virtual const char* getSourceVersion() const { return ""; }
};

// Holds the parts and their life cycle. Create and release decide when the object exists;
// initializeEssential and TearDown decide when its parts do.
class KeltoService : public IKeltoServiceEx {
 public:
  static constexpr const char* kVersion = "1.1.0";
  static constexpr int kBuild = 207938;
  static constexpr const char* kDefaultLogName = "kelto_zeb_sdk.log";
  // 1024 * 1024 bytes, used when the configured size is 0 or negative as a signed number.
  static constexpr uint32_t kDefaultLogBytes = 1048576;

  // The current service, made on the major worker when there is none; null when it cannot be made.
  static KeltoService* Create();
  // The current service or null.
  static KeltoService* Current();

  int initialize(const KeltoServiceConfiguration& config) override;
  int atExit() override;
  // The last release (count 1 -> 0) tears the service down; always 0.
  int release() override;
  int setAudioSessionPreset(int scenario) override;
  int setAudioSessionConfiguration(const void* config) override;
  int getAudioSessionConfiguration(void* config) override;
  int setLogFile(const char* path, unsigned size) override;
  int setLogFilter(unsigned filters) override;
  // The media creators make nothing: each gives null, some after their API log line.
  IRtcConnection* createRtcConnection(const RtcConnectionConfiguration&) override { return nullptr; }
  IRtmpConnection* createRtmpConnection(const RtmpConnectionConfiguration&) override { return nullptr; }
  ILocalAudioTrack* createLocalAudioTrack() override;
  ILocalAudioTrack* createCustomAudioTrack(IAudioPcmDataSender*) override { return nullptr; }
  ILocalAudioTrack* createCustomAudioTrack(IRemoteAudioMixerSource*) override { return nullptr; }
  ILocalAudioTrack* createCustomAudioTrack(IAudioEncodedFrameSender*, int) override { return nullptr; }
  ILocalAudioTrack* createCustomAudioTrack(IMediaPacketSender*) override { return nullptr; }
  ILocalAudioTrack* createMediaPlayerAudioTrack(IMediaPlayerSource*) override { return nullptr; }
  ILocalAudioTrack* createRecordingDeviceAudioTrack(IRecordingDeviceSource*) override { return nullptr; }
  IAudioDeviceManager* createAudioDeviceManager() override;
  IMediaNodeFactory* createMediaNodeFactory() override;
  ILocalVideoTrack* createCameraVideoTrack(ICameraCapturer*) override { return nullptr; }
  ILocalVideoTrack* createScreenVideoTrack(IScreenCapturer*) override { return nullptr; }
  ILocalVideoTrack* createMixedVideoTrack(IVideoMixerSource*) override { return nullptr; }
  ILocalVideoTrack* createTranscodedVideoTrack(IVideoFrameTransceiver*) override { return nullptr; }
  ILocalVideoTrack* createCustomVideoTrack(IVideoFrameSender*) override { return nullptr; }
  ILocalVideoTrack* createCustomVideoTrack(IVideoEncodedImageSender*, const SenderOptions&) override { return nullptr; }
  ILocalVideoTrack* createCustomVideoTrack(IMediaPacketSender* source) override;
  ILocalVideoTrack* createMediaPlayerVideoTrack(IMediaPlayerSource*) override { return nullptr; }
  IRtmpStreamingService* createRtmpStreamingService(IRtcConnection*, const char*) override { return nullptr; }
  // The API line masks the application id.
  IMediaRelayService* createMediaRelayService(IRtcConnection* connection, const char* app_id) override;
  IRtmService* createRtmService() override { return nullptr; }
  IExtensionControl* getExtensionControl() override { return nullptr; }
  int initializeEx(const KeltoServiceConfigEx&) override { return 0; }
  // 0, -3 while another start-up runs, -21 without the runtime; every call needs its release.
  int initializeEssential(const KeltoServiceConfigEssential& config) override;
  IRtcConnection* createRtcConnectionEx(const RtcConnectionConfigurationEx&) override { return nullptr; }
  int panic(void* exception) override;
  ::event_base* getWorkerEventBase() override;
  rtc::KeltoGenericBridge* getBridge() override;
  // Null until StartUp has made the context. The service keeps ownership, so the pointer must not
  // be used after the last release.
  BaseContext* getBaseContext() override { return context_.get(); }
  void setBaseContext(BaseContext*) override {}
  int setLogWriter(commons::ILogWriter* writer) override;
  commons::ILogWriter* releaseLogWriter() override;
  // Also used inside StartUp to build the address list, so it must work before initialized_ is
  // true. The service owns the result.
  rtc::ConfigService* getConfigService() override { return config_service_.get(); }
  // "" before start-up.
  const char* getAppId() override;
  PredefineIpListRef getPredefineIpList() override;
  void enableStringUid(bool enabled) override { string_uid_ = enabled; }
  bool useStringUid() override { return string_uid_; }
  unsigned getUidByUserAccount(const char*) override { return 0; }
  int registerLocalUserAccount(const char*, const char*) override { return 0; }
  void* getDiagnosticService() override;
  int registerKeltoServiceObserver(IKeltoServiceObserver* observer) override;
  int unregisterKeltoServiceObserver(IKeltoServiceObserver* observer) override;

  // True only after the whole of StartUp has succeeded. While start-up runs, this is still false
  // and initializing() is true.
  bool initialized() const { return initialized_.load(); }
  bool initializing() const { return initializing_.load(); }
  // Counts calls of initializeEssential less those of release, and not calls of Create.
  int use_count() const { return use_count_.load(); }
  // Gives the shared pointer itself, so a caller who copies it keeps the list alive beyond the
  // service.
  const std::shared_ptr<RtcAsyncCallback<IKeltoServiceObserver>>& observers() const { return observers_; }

  // Path handling and size rule of the log start: a path ending in "/" names a directory for kDefaultLogName.
  static std::string LogFileFor(const char* path);
  // The input is in KB and the result in bytes: 2048 gives 2097152.
  static uint32_t LogBytesFor(uint32_t size_kb);

 private:
  // Private, so that code outside the class gets its object from Create and cannot make a second
  // one.
  KeltoService();
  // Defined in the .cc file because the unique_ptr members need the full types of what they
  // delete, and those are only forward-declared here.
  ~KeltoService() override;
  // Both run on the major worker, called through initializeEssential and the destructor. A part
  // added to StartUp needs its matching step in TearDown.
  int StartUp(const KeltoServiceConfigEx& config);
  void TearDown();
  // Static because it works on the process-wide log service and touches no member.
  static void startLogService(const char* path, uint32_t size_kb, uint32_t level);

  // Declared first so that it is destroyed last. Members go in reverse order, so even when
  // TearDown returns early, the parts below that were given *context_ are gone before it.
  std::unique_ptr<BaseContext> context_;
  std::unique_ptr<commons::TraceCallbackBridge> trace_callback_;
  // Guards TearDown and panic. It is atomic because hosts read it from their own threads.
  std::atomic<bool> initialized_{false};
  // Held from entry to exit of initializeEssential; each return after taking it must lower it.
  std::atomic<bool> initializing_{false};
  // Starts at 0, so an object from Create alone has no user yet.
  std::atomic<int> use_count_{0};
  std::unique_ptr<rtc::ConfigService> config_service_;
  // Stands after config_service_, from which it is built, so it is destroyed first. Its count lets
  // a host's copy outlive the service.
  PredefineIpListRef ip_list_;
  bool string_uid_ = false;
  // Present from construction until TearDown, unlike the parts made in StartUp; the register calls
  // test it for null.
  std::shared_ptr<RtcAsyncCallback<IKeltoServiceObserver>> observers_;
  std::unique_ptr<rtc::XdumpHandler> xdump_;
};

}  // namespace base
}  // namespace kelto

extern "C" {
// "1.1.0"; stores 207938 in build when given.
const char* getKeltoSdkVersion(int* build);
// Repeated calls give the same object while it lives, and none of them counts as a use.
kelto::base::IKeltoServiceEx* createKeltoService();
void* createKeltoConfigEngine();
// Not supported: -4.
int setKeltoSdkExternalSymbolLoader(void* loader);
// The text of the code, or "".
const char* getKeltoSdkErrorDescription(int code);
}
