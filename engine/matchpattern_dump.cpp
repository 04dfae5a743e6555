// Dump of a compiled program, one line: "0 call 2; 1 advance; 2 symbol a;
// 3 match".
#include "engine/matchpattern.h"

#include <string>

#include "engine/matchpattern_internal.h"

using namespace matchpattern_detail;

namespace {

// Indexed by opcode value, so the entries must keep the order of Op, from "nop" at 0 to "set" at
// 25.
const char* const kOpName[] = {
    "nop",        "group-start", "group-end", "symbol",    "any",       "class",      "nclass",
    "jump",       "push-pos",    "pop-pos",   "call",      "return",    "push-mem",   "pop-mem",
    "store-pos",  "store-stack", "get-pos",   "get-stack", "no-progress", "backref",  "fail",
    "advance",    "match",       "push-group", "pop-group", "set",
};

// Escaping punctuation keeps a class readable: a literal dash prints as \x2d, so a bare "-" can
// only mark a range. c must be below 256, or c >> 4 would index past the 16 digits.
void AppendByte(std::string& out, unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    out += char(c);
  } else {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

}  // namespace

std::string CMatchPattern::Dump() const {
  std::string out;
  for (size_t i = 0; i < m_program.size(); ++i) {
    const SInstr& in = m_program[i];
    if (!out.empty()) out += "; ";
    out += std::to_string(i);
    out += ' ';
    out += in.op <= OP_SET ? kOpName[in.op] : "?";
    switch (in.op) {
      case OP_SYMBOL:
        out += ' ';
        AppendByte(out, unsigned(in.arg));
        break;
      case OP_CLASS:
      case OP_NCLASS: {
        out += ' ';
        auto has = [&](unsigned b) {
          // Byte 'a' (97) is bit 33 of the second slot, at i + 2. A class without its four slots
          // reads as empty.
          return i + 4 < m_program.size() && ((m_program[i + 1 + (b >> 6)].arg >> (b & 63)) & 1);
        };
        for (unsigned b = 0; b < 256; ++b) {
          if (!has(b)) continue;
          // Joins neighbouring bytes into one range: a, b, c and x print as "a-cx".
          unsigned e = b;
          while (e + 1 < 256 && has(e + 1)) ++e;
          AppendByte(out, b);
          if (e > b) {
            out += '-';
            AppendByte(out, e);
          }
          b = e;
        }
        // Skips the set slots but still counts them, so after a class at 2 comes 7 and the printed
        // call and jump targets stay true indices.
        i += 4;
        break;
      }
      case OP_ANY:
      case OP_PUSHPOS:
      case OP_POPPOS:
      case OP_RETURN:
      case OP_FAIL:
      case OP_ADVANCE:
      case OP_MATCH:
      case OP_NOP:
        break;
      default:
        out += ' ';
        out += std::to_string(in.arg);
        break;
    }
  }
  return out;
}
