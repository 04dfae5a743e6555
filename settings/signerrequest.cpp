// Packing the signer helper's messages: 4-byte little-endian numbers and
// length-prefixed fields.
#include "settings/signerrequest.h"

#include <cstdint>

namespace {

void PutNumber(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

bool TakeNumber(const std::string& in, size_t& at, uint32_t& n) {
  if (at > in.size() || in.size() - at < 4) return false;
  n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 4;
  return true;
}

constexpr uint32_t kFieldLimit = 16;

}  // namespace

std::string PackSignerRequest(const CSignerRequest& request) {
  std::string out;
  PutNumber(out, static_cast<uint32_t>(request.op));
  PutNumber(out, static_cast<uint32_t>(request.fields.size()));
  for (const std::string& f : request.fields) {
    PutNumber(out, static_cast<uint32_t>(f.size()));
    out += f;
  }
  return out;
}

bool UnpackSignerRequest(const std::string& bytes, CSignerRequest& request) {
  size_t at = 0;
  uint32_t op = 0, count = 0;
  if (!TakeNumber(bytes, at, op) || !TakeNumber(bytes, at, count) || count > kFieldLimit) return false;
  if (op < static_cast<uint32_t>(SignerOp::Open) || op > static_cast<uint32_t>(SignerOp::Verify)) return false;
  request.op = static_cast<SignerOp>(op);
  request.fields.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!TakeNumber(bytes, at, size) || size > bytes.size() - at) return false;
    request.fields.push_back(bytes.substr(at, size));
    at += size;
  }
  return at == bytes.size();
}

std::string PackSignerAnswer(const CSignerAnswer& answer) {
  std::string out;
  PutNumber(out, static_cast<uint32_t>(answer.result));
  PutNumber(out, static_cast<uint32_t>(answer.lastError));
  return out;
}

bool UnpackSignerAnswer(const std::string& bytes, CSignerAnswer& answer) {
  size_t at = 0;
  uint32_t result = 0, error = 0;
  if (bytes.size() != 8 || !TakeNumber(bytes, at, result) || !TakeNumber(bytes, at, error)) return false;
  answer.result = static_cast<int>(result);
  answer.lastError = static_cast<int>(error);
  return true;
}
