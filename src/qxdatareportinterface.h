/*
 * Defines the plain session record that the reporter fills, copies under its lock and hands to the
 * report service; its numbers start at zero.
 */
#pragma once

#include <cstdint>
#include <string>

namespace quorvix {

class QXDataReportInterface {
public:
    // The SDK-session record, sent once per start-up.
    struct QXSysProperty {
        std::string appKey;
        std::string serviceId;
        std::string sdkVersion;
        int32_t fixedOne = 0;
        int32_t os = 0;
        int32_t networkType = 0;
        std::string deviceDid;
        std::string osVersion;
        std::string deviceUuid;
        int64_t initTime = 0;
    };
};

}  // namespace quorvix
