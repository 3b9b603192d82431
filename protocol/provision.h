#pragma once

#include <string>

#include "protocol/basenode.h"
#include "protocol/encrypttype.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/status.h"

namespace quorvix {
namespace protocol {

// The login record: the client's request and the server's reply.
class Provision : public BaseNode {
public:
    enum OsType {
        OS_IOS = quorvix::pb::Provision::OS_IOS,
        OS_ANDROID = quorvix::pb::Provision::OS_ANDROID,
        OS_LINUX = quorvix::pb::Provision::OS_LINUX,
        OS_OSX = quorvix::pb::Provision::OS_OSX,
        OS_WIN = quorvix::pb::Provision::OS_WIN,
        OS_OTHER = quorvix::pb::Provision::OS_OTHER,
    };
    enum NetworkType {
        NETWORK_NONE = quorvix::pb::Provision::NETWORK_NONE,
        NETWORK_WIFI = quorvix::pb::Provision::NETWORK_WIFI,
        NETWORK_4G = quorvix::pb::Provision::NETWORK_4G,
        NETWORK_3G = quorvix::pb::Provision::NETWORK_3G,
        NETWORK_2G = quorvix::pb::Provision::NETWORK_2G,
        NETWORK_WIRE = quorvix::pb::Provision::NETWORK_WIRE,
    };
    enum CompressType : int {
        COMPRESS_NONE = quorvix::pb::Provision::COMPRESS_NONE,
        COMPRESS_ZLIB = quorvix::pb::Provision::COMPRESS_ZLIB,
    };

    Provision();
    // Parses a received record; a status in it gets its own wrapper.
    explicit Provision(const std::string& bytes);
    Provision(const Provision&) = delete;
    // Copies the record only; this wrapper's status stays as it was.
    Provision& operator=(const Provision& other);
    ~Provision() override;

    std::string serialize2String() const;
    std::string toString() override;
    // The reply's status, or null.
    Status* status() const { return status_; }

    // Setters of enum fields ignore values outside the valid set.
    OsType osType() const;
    void setOsType(OsType type);
    const std::string& version() const;
    void setVersion(const std::string& version);
    NetworkType networkType() const;
    void setNetworkType(NetworkType type);
    const std::string& appSign() const;
    void setAppSign(const std::string& sign);
    // First element of the list; COMPRESS_NONE when empty.
    CompressType compressType() const;
    // The list becomes exactly this value.
    void setCompressType(CompressType type);
    EncryptType encryptType() const;
    void setEncryptType(EncryptType type);
    const std::string& encryptKey() const;
    void setEncryptKey(const std::string& key);
    const std::string& deviceUuid() const;
    void setDeviceUuid(const std::string& uuid);
    bool isManualLogin() const;
    void setIsManualLogin(bool manual);
    void setPassword(const std::string& password);
    const std::string& deviceName() const;
    void setDeviceName(const std::string& name);
    const std::string& resource() const;
    void setResource(const std::string& resource);
    const std::string& auth() const;
    void setAuth(const std::string& auth);
    const std::string& appId() const;
    void setAppId(const std::string& appId);
    const std::string& serviceId() const;
    void setServiceId(const std::string& serviceId);
    const std::string& action_version() const;
    void setActionVersion(const std::string& version);

    const quorvix::pb::Provision& pb() const { return *provision_; }

private:
    quorvix::pb::Provision* provision_;
    Status* status_ = nullptr;
};

}  // namespace protocol
}  // namespace quorvix
