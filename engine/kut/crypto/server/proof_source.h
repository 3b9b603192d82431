#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/base/network_address.h"
#include "engine/kut/base/scoped_refptr.h"
#include "engine/kut/kut_config.h"
#include "engine/utils/tools/ref_counted.h"
#include "engine/utils/tools/string_piece.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

class PlatformInterface;

// 64 spaces, "KUT server config signature" and a zero byte: 92 bytes.
const std::string& KutSignaturePrefix();

// prefix || SHA-256(client hello) || server config: the bytes a proof signs.
std::string ProofMessage(strings::StringPiece client_hello, strings::StringPiece server_config);

// The server's signer of proofs.
class ProofSource : public base::RefCounted<ProofSource> {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // The chain is PEM texts, leaf first.
    virtual void Run(bool ok, const std::vector<std::string>& chain, const std::string& signature) = 0;
  };

  // None, with a log line, when no usable certificate and key are configured.
  static scoped_refptr<ProofSource> Create(PlatformInterface* platform, uint32_t value, time::Time::Delta duration,
                                           const std::vector<KutConfig::ProofSourceConfig::Certificate>& certificates);

  virtual ~ProofSource() = default;
  // May run the callback before returning.
  virtual void GetProof(const NetworkAddress& server_address, const std::string& hostname,
                        strings::StringPiece server_config, std::unique_ptr<Callback> callback,
                        strings::StringPiece client_hello) = 0;
};

// The PEM certificates of a text, in order.
std::vector<std::string> SplitPemChain(const std::string& text);

}  // namespace kut
}  // namespace kelto
