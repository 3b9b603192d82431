#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/basenode.h"
#include "protocol/compression.h"
#include "protocol/cryptohandler.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/encrypttype.h"
#include "protocol/provision.h"
#include "protocol/sync.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// The envelope of one frame. Built for an upload and written with serialize2String,
// or parsed from received bytes (the record is absent when that fails).
class MSync : public BaseNode {
public:
    MSync(const SyncUL& sync, Provision::CompressType compress);
    MSync(const UnreadUL& unread, Provision::CompressType compress);
    MSync(const UnreadUL& unread, const JID& guid, const std::string& auth, Provision::CompressType compress);
    MSync(const Provision& provision, Provision::CompressType compress);
    MSync(const Provision& provision, const JID& guid, const std::string& auth, Provision::CompressType compress);
    // Parses one whole envelope.
    explicit MSync(const std::string& bytes);
    MSync(const char* data, size_t size);
    // An empty record to parse into again and again.
    MSync();
    ~MSync() override;

    MSync(const MSync&) = delete;
    MSync& operator=(const MSync&) = delete;

    // The list becomes exactly this one value, ENCRYPT_NONE included.
    void setEncryptType(EncryptType type);
    void setEncryptKey(const std::string& key);
    void setGuid(const JID& guid);
    void setAuth(const std::string& auth);
    void setCompressAlgorithm(int algorithm);
    void setCrypto(int crypto);
    void setUserAgent(const std::string& userAgent);
    void setPov(int pov);

    // 0xFFFFFFFF when the command is absent.
    uint32_t command() const;
    int compressAlgorithm() const;
    // First element of the list, ENCRYPT_NONE when empty.
    EncryptType encryptType() const;
    const std::string& payload() const;

    // Frame bytes: 4-byte big-endian length, then the envelope. Encrypts, then
    // compresses the payload in place; the compression mark stays only when the
    // payload really was compressed. Empty when the record is absent.
    std::string serialize2String(CompressionBase* compression, CryptoHandler* crypto);

    // `payloadOmitted` counts payload text left out past a cap set on both renderings.
    std::string debugStringWithPayload(const std::string& payloadText, size_t payloadOmitted = 0);

    // Parses one whole envelope into this record, reusing its storage; false (and pb() null
    // until the next success) when the bytes do not decode.
    bool reparse(const char* data, size_t size);

    // Null when parsing failed.
    const quorvix::pb::MSync* pb() const { return parsed_ ? record_.get() : nullptr; }

private:
    MSync(Provision::CompressType compress, quorvix::pb::MSync::Command command, const std::string& payload);

    std::unique_ptr<quorvix::pb::MSync> record_;
    bool parsed_ = true;
};

}  // namespace protocol
}  // namespace quorvix
