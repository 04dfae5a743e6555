// Frame parsing as a table, and a listener and client over a real socket.
#include "platform/instancesocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Encodes an empty payload, then overwrites bytes 8 to 11 with count, lowest byte first (4 becomes
// 04 00 00 00). The header can so promise a payload that isn't there, which EncodeFrame would not
// produce from a real frame.
std::string Header(uint32_t kind, uint32_t code, uint32_t count) {
  CInstanceFrame f{kind, code, ""};
  std::string h = EncodeFrame(f);
  for (int i = 0; i < 4; ++i) h[8 + size_t(i)] = char((count >> (8 * i)) & 0xFF);
  return h;
}

struct ParseCase {
  const char* name;
  std::string bytes;
  FrameParse expected;
};

class FrameParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(FrameParsing, Classifies) {
  // Recognisable values: a parse that doesn't complete must leave the payload and consumed as they
  // were, so a caller can keep its buffer and try again with more bytes.
  CInstanceFrame frame{9, 9, "untouched"};
  size_t consumed = 77;
  EXPECT_EQ(ParseFrame(GetParam().bytes, frame, consumed), GetParam().expected);
  if (GetParam().expected != FrameParse::Complete) {
    EXPECT_EQ(frame.payload, "untouched");
    EXPECT_EQ(consumed, 77u);
  }
}

// The 11 zero bytes end just before the count's last byte. The two excessive counts must be
// Malformed although no payload follows: answering NeedMore would keep a reader waiting for it.
// 0xFFFFFFFF also catches 32-bit arithmetic, where adding the header's length wraps to a small
// number.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameParsing,
    testing::Values(ParseCase{"empty", "", FrameParse::NeedMore},
                    ParseCase{"short_header", std::string(11, '\0'), FrameParse::NeedMore},
                    ParseCase{"header_only", Header(0, 0x47A, 0), FrameParse::Complete},
                    ParseCase{"truncated_payload", Header(0, 0x47A, 4) + "ab", FrameParse::NeedMore},
                    ParseCase{"unknown_kind", Header(7, 0x47A, 0), FrameParse::Malformed},
                    ParseCase{"oversized", Header(0, 0x47A, kMaxFramePayload + 1), FrameParse::Malformed},
                    ParseCase{"huge_count", Header(1, 0x478, 0xFFFFFFFFu), FrameParse::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameParsing, TwoFramesBackToBack) {
  // The explicit length 4 keeps the NULs, which a plain C string would lose.
  const std::string bytes = EncodeFrame({0, 0x479, std::string("a\0\0\0", 4)}) + EncodeFrame({1, 0x478, ""});
  CInstanceFrame f;
  size_t used = 0;
  ASSERT_EQ(ParseFrame(bytes, f, used), FrameParse::Complete);
  EXPECT_EQ(f.code, 0x479u);
  EXPECT_EQ(f.payload.size(), 4u);
  // Parsing resumes at used, so this passes only if the first call consumed exactly its own frame.
  ASSERT_EQ(ParseFrame(std::string_view(bytes).substr(used), f, used), FrameParse::Complete);
  EXPECT_EQ(f.kind, 1u);
  EXPECT_EQ(f.code, 0x478u);
}

TEST(InstanceSocket, ListenSendAndStaleDetection) {
  char tmpl[] = "/tmp/orvane-sock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    CInstanceListener listener;
    ASSERT_TRUE(listener.Listen(dir));
    ASSERT_EQ(ListInstanceSockets(dir).size(), 1u);

    CInstanceFrame sent{0, 0x47A, std::string("x\0\0\0", 4)};
    // Sent comes back before anyone accepts: the connection and its bytes wait in the kernel,
    // which lets one thread play both sides.
    ASSERT_EQ(SendFrameTo(listener.Path(), sent), SendResult::Sent);
    pollfd p{listener.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    const int conn = listener.Accept();
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(PeerIsSameUser(conn));
    std::string got;
    char buf[64];
    // A stream may deliver the frame in pieces, so this reads until the sender's close ends it. If
    // the sender stayed connected, the poll would time out after 2 seconds and fail the test
    // instead of hanging.
    for (;;) {
      pollfd q{conn, POLLIN, 0};
      ASSERT_EQ(poll(&q, 1, 2000), 1);
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    close(conn);
    EXPECT_EQ(got, EncodeFrame(sent));
  }
  // The listener removed its socket; a socket file nobody listens on is stale.
  EXPECT_TRUE(ListInstanceSockets(dir).empty());
  const std::string dead = dir + "/OrvaneMainWnd.1";
  {
    CInstanceListener l;
    ASSERT_TRUE(l.Listen(dir));
    // Renamed while the listener lives, so its destructor no longer finds the file at its own
    // path. What remains is a socket file without a listener, as after a crash.
    ASSERT_EQ(rename(l.Path().c_str(), dead.c_str()), 0);
  }
  EXPECT_EQ(SendFrameTo(dead, {0, 0x47A, ""}), SendResult::Stale);
  // rmdir takes only an empty directory, so the leftover socket has to go first.
  unlink(dead.c_str());
  rmdir(dir.c_str());
}

}  // namespace
