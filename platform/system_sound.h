#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace plat {

// System sounds and the vibrator. This host has neither, so plays are only recorded.
class SystemSound {
 public:
  static constexpr uint32_t kVibrate = 4095;

  static void play(uint32_t soundId, const std::function<void()>& completion);
  static std::vector<uint32_t> played();
  static void reset();
};

}  // namespace plat
