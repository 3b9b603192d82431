/*
 * Flattens a nested JSON answer into a map of configuration items and drops the keys that are not
 * on a fixed list. The document is walked three levels deep, tag, category and member, and an
 * approved member becomes an item that remembers the tag and category it was found under. No state
 * is kept between calls except the key list, which is built on first use. Input that is empty or
 * does not parse is logged and gives an empty map, so by the result alone a caller cannot tell it
 * from an answer without approved keys.
 */
#include "engine/facilities/miscellaneous/config_parser.h"

#include <cjson/cJSON.h>

#include <memory>
#include <unordered_set>

#include "engine/utils/log/log_service.h"

namespace kelto {
namespace rtc {
namespace {

constexpr const char* kTag = "[CP]";

// The keys taken from an answer; every other key is dropped. Never destroyed: an answer may still be parsed on an
// engine worker while the process exits.
const std::unordered_set<std::string>& ApprovedKeys() {
  // The language runs this initialiser once even when several threads arrive first together, and
  // the set is only read afterwards, so lookups need no lock.
  static const std::unordered_set<std::string>& keys = *new std::unordered_set<std::string>{
      "rtc.upload_log_request",
      "rtc.video.playout_delay_max",
      "rtc.video.playout_delay_min",
      "rtc.win_allow_magnification",
      "rtc.win_allow_directx",
      "rtc.debug.enable",
      "rtc.aec3.enable",
      "rtc.audio.admlayer",
      "rtc.report_config",
      "rtc.ip_area_code",
      "rtc.ip_cn_area",
      "rtc.ip_na_area",
      "rtc.ip_eur_area",
      "rtc.ip_as_area",
      "rtc.ip_tls_cn_area",
      "rtc.ip_tls_na_area",
      "rtc.ip_tls_eur_area",
      "rtc.ip_tls_as_area",
      "rtc.proxy.ip_cn_area",
      "rtc.proxy.ip_na_area",
      "rtc.proxy.ip_eur_area",
      "rtc.proxy.ip_as_area",
      "rtc.proxy.ip_tls_cn_area",
      "rtc.proxy.ip_tls_na_area",
      "rtc.proxy.ip_tls_eur_area",
      "rtc.proxy.ip_tls_as_area",
      "rtc.enable_dns",
      "rtc.first_frame_decoded_timeout",
      "rtc.join_to_first_decoded_timeout",
      "engine.video.enable_hw_encoder",
      "rtc.enable_p2p",
      "engine.video.enable_hw_decoder",
      "rtc.enable_xdump",
      "rtc.enable_xdump_file",
      "rtc.enable_xdump_upload",
      "rtc.video.bitrate_adjust_ratio",
      "rtc.video.minbitrate_ratio",
      "rtc.enable_camera_capture_yuv",
      "rtc.enable_webrtc_pacer",
      "rtc.video.degradation_preference",
      "rtc.video.degradation_fps_down_step",
      "rtc.video.degradation_fps_up_step",
      "rtc.audio.process.black_list",
      "che.video.has_intra_request",
      "che.video.enable_video_sender_frame_dropper",
      "engine.video.quality_scale_only_on_average_qp",
      "engine.video.h264_qp_thresholds_low",
      "engine.video.h264_qp_thresholds_high",
      "rtc.new_vos",
      "zeb.log_upload_request",
  };
  return keys;
}

// Frees a whole cJSON tree through its root. Hold only roots this way: children are freed with
// their parent.
struct JsonDelete {
  void operator()(cJSON* node) const { cJSON_Delete(node); }
};

}  // namespace

bool ConfigParser::IsApprovedKey(const std::string& key) { return ApprovedKeys().count(key) != 0; }

std::unordered_map<std::string, TdsCacheItem> ConfigParser::ParseTds(const std::string& json) {
  std::unordered_map<std::string, TdsCacheItem> items;
  if (json.empty()) {
    commons::log(commons::kLogWarn, "%s: empty TDS JSON string in ParseTds()", kTag);
    return items;
  }
  std::unique_ptr<cJSON, JsonDelete> root(cJSON_Parse(json.c_str()));
  if (!root) {
    commons::log(commons::kLogError, "%s: failed to parse TDS JSON string in ParseTds()", kTag);
    return items;
  }
  // With {"t":{"c":{"rtc.enable_dns":1,"x":2}}} the loops give one item, key rtc.enable_dns with
  // tag t and category c, and drop x. A scalar at an outer level has no children, so its inner
  // loop does not run.
  for (const cJSON* tag = root->child; tag != nullptr; tag = tag->next) {
    for (const cJSON* category = tag->child; category != nullptr; category = category->next) {
      for (const cJSON* member = category->child; member != nullptr; member = member->next) {
        // Array elements carry no name. The null test must come first, because building a
        // std::string from null is undefined.
        if (member->string == nullptr || !IsApprovedKey(member->string)) continue;
        TdsCacheItem item{member->string, TdsValueText(member), tag->string == nullptr ? "" : tag->string,
                          category->string == nullptr ? "" : category->string};
        // The key is still intact when it is used as the index: std::move is a mere cast, and the
        // contents move in the assignment afterwards.
        items[item.key] = std::move(item);
      }
    }
  }
  return items;
}

}  // namespace rtc
}  // namespace kelto
