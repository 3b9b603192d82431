#include "engine/kut/crypto/cert_holder.h"

#include <ios>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/utils/tools/singleton.h"

namespace kelto {
namespace kut {
namespace {

constexpr size_t kMaxPersistedCertSize = 65536;

}  // namespace

CertHolder* CertHolder::SharedInstance() { return base::Singleton<CertHolder>::Instance(); }

void CertHolder::UpdateCachedCerts(const std::vector<std::string>& certs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Update(certs)) Callback();
}

bool CertHolder::Update(const std::vector<std::string>& certs) {
  bool added = false;
  for (const std::string& cert : certs) {
    if (cert.size() >= kMaxPersistedCertSize) {
      KUT_LOG(2) << "Caching a cert with invalid size (0 or too large), such cert will be ignored in persistence";
    }
    uint64_t hash = CryptoUtils::FNV1a_64_Hash(strings::StringPiece(cert.data(), cert.size()));
    if (certs_.erase(hash) == 0) added = true;
    certs_.insert(std::make_pair(hash, cert));
    if (certs_.size() > kCapacity) certs_.pop_front();
    if (added) KUT_LOG(0) << "Cache certificate, hash: " << std::hex << hash;
  }
  return added;
}

void CertHolder::Callback() {
  if (!persist_) return;
  std::vector<uint8_t> bytes;
  if (!SerializeTo(&bytes)) return;
  KUT_LOG(0) << "Persist cached certificates, size: " << bytes.size();
  persist_(bytes);
}

std::vector<std::string> CertHolder::CachedCerts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : certs_) out.push_back(entry.second);
  return out;
}

std::string CertHolder::CachedCertHashes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& entry : certs_) out.append(reinterpret_cast<const char*>(&entry.first), sizeof(entry.first));
  return out;
}

size_t CertHolder::SerializedSize() const {
  size_t size = 0;
  for (const auto& entry : certs_) {
    if (entry.second.size() < kMaxPersistedCertSize) size += 2 + entry.second.size();
  }
  return size;
}

bool CertHolder::SerializeTo(std::vector<uint8_t>* out) const {
  if (out == nullptr) return false;
  out->assign(SerializedSize(), 0);
  DataWriter writer(out->size(), out->data());
  for (const auto& entry : certs_) {
    if (entry.second.size() >= kMaxPersistedCertSize) continue;
    if (!writer.WriteStringWithSize(strings::StringPiece(entry.second.data(), entry.second.size()))) return false;
  }
  return writer.remaining() == 0;
}

}  // namespace kut
}  // namespace kelto
