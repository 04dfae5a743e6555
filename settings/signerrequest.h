// The signer helper's messages: an operation and its text fields in a
// request, a result and an errno in the answer. Pure bytes both ways, so a
// path may hold anything (blanks, quotes, newlines).
#pragma once

#include <string>
#include <vector>

enum class SignerOp : unsigned char { Open = 1, CreateContainer = 2, Sign = 3, Verify = 4 };

struct CSignerRequest {
  SignerOp op = SignerOp::Open;
  std::vector<std::string> fields;
};
struct CSignerAnswer {
  int result = 0;     // a SIGN_ code, or 1/0 for Open
  int lastError = 0;  // the signer's LastError() afterwards
};

std::string PackSignerRequest(const CSignerRequest& request);
// False for bytes that are no request.
bool UnpackSignerRequest(const std::string& bytes, CSignerRequest& request);
std::string PackSignerAnswer(const CSignerAnswer& answer);
bool UnpackSignerAnswer(const std::string& bytes, CSignerAnswer& answer);
