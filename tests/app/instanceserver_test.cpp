// The instance-socket server on its own, over a real socket in a temporary
// directory: requests reach the main thread with their text however the
// peer splits its writes, nothing is posted once the server has closed, and
// a peer that stalls mid-frame is dropped, but not before the idle period.
#include "app/instanceserver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/textconv.h"

namespace {

using namespace std::chrono_literals;

struct SPosted {
  unsigned msg;
  bool hasText;
  std::wstring text;
};

class InstanceServer : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    ASSERT_TRUE(m_server.Listen(m_dir));
    const std::vector<std::string> sockets = ListInstanceSockets(m_dir);
    ASSERT_EQ(sockets.size(), 1u);
    m_path = sockets[0];
  }
  void TearDown() override {
    m_server.Close();
    const std::string cmd = "rm -rf '" + m_dir + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }

  // Runs the event loop until done() holds, at most `limit`.
  template <class Done>
  bool PumpUntil(Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
  }

  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  static bool PeerClosed(int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }

  static std::string Text(const std::wstring& s) { return WideToUtf16le(s) + std::string(2, '\0'); }

  int m_argc = 1;
  char m_arg0[16] = "server_test";
  char* m_argv[2] = {m_arg0, nullptr};
  QCoreApplication m_qtApp{m_argc, m_argv};
  std::vector<SPosted> m_posted;
  CInstanceServer m_server{[this](unsigned msg, std::unique_ptr<CEventPayload> payload) {
    const auto* text = dynamic_cast<CTextPayload*>(payload.get());
    m_posted.push_back({msg, text != nullptr, text ? text->text : std::wstring()});
  }};
  std::string m_dir, m_path;
};

TEST_F(InstanceServer, PostsEveryAcceptedRequestWithItsText) {
  // Connections pending together may be read in any order: each request
  // is awaited before the next is sent. The unknown code is accepted no
  // later than the request after it, and posts nothing.
  EXPECT_EQ(SendFrameTo(m_path, {0, 0x47C, Text(L"unknown")}), SendResult::Sent);
  EXPECT_EQ(SendFrameTo(m_path, {0, COPYDATA_RUN_WIZARD, Text(L"orvane -nf \"a b\"")}), SendResult::Sent);
  ASSERT_TRUE(PumpUntil([&] { return m_posted.size() >= 1 && m_server.ConnectionCount() == 0; }));
  EXPECT_EQ(SendFrameTo(m_path, {1, WM_RELOAD_SETTINGS, ""}), SendResult::Sent);
  ASSERT_TRUE(PumpUntil([&] { return m_posted.size() >= 2; }));
  // Two frames in one write, the second split over two more writes.
  const int fd = Connect();
  const std::string both = EncodeFrame({0, COPYDATA_CLOSE_INSTANCE, Text(L"one")}) +
                           EncodeFrame({0, COPYDATA_CLOSE_INSTANCE, Text(L"two")});
  const size_t split = both.size() - 5;
  ASSERT_EQ(send(fd, both.data(), split, MSG_NOSIGNAL), ssize_t(split));
  ASSERT_TRUE(PumpUntil([&] { return m_posted.size() >= 3; }));
  ASSERT_EQ(send(fd, both.data() + split, 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(PumpUntil([&] { return m_posted.size() >= 4; }));
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return m_server.ConnectionCount() == 0; }));

  ASSERT_EQ(m_posted.size(), 4u);
  EXPECT_EQ(m_posted[0].msg, unsigned(WM_RUN_WIZARD));
  EXPECT_EQ(m_posted[0].text, L"orvane -nf \"a b\"");
  EXPECT_EQ(m_posted[1].msg, unsigned(WM_RELOAD_SETTINGS));
  EXPECT_FALSE(m_posted[1].hasText);
  EXPECT_EQ(m_posted[2].msg, unsigned(WM_CLOSE_INSTANCE));
  EXPECT_EQ(m_posted[2].text, L"one");
  EXPECT_TRUE(m_posted[2].hasText);
  EXPECT_EQ(m_posted[3].text, L"two");
}

TEST_F(InstanceServer, AfterCloseOthersFindNothingAndNothingIsPosted) {
  const int fd = Connect();
  ASSERT_TRUE(PumpUntil([&] { return m_server.ConnectionCount() == 1; }));
  m_server.Close();
  EXPECT_TRUE(ListInstanceSockets(m_dir).empty());
  // The connection made before is still read to its end, but its request
  // no longer reaches the main thread.
  const std::string frame = EncodeFrame({0, COPYDATA_CLOSE_INSTANCE, Text(L"late")});
  ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return m_server.ConnectionCount() == 0; }));
  EXPECT_TRUE(m_posted.empty());
}

TEST_F(InstanceServer, StalledPeerIsDroppedOnlyAfterTheIdlePeriod) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = Connect();
  const std::string frame = EncodeFrame({0, COPYDATA_CLOSE_INSTANCE, Text(L"never finished")});
  ASSERT_EQ(send(fd, frame.data(), 7, MSG_NOSIGNAL), 7);
  ASSERT_TRUE(PumpUntil([&] { return PeerClosed(fd); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, CInstanceServer::kIdleLimit);
  EXPECT_EQ(m_server.ConnectionCount(), 0u);
  EXPECT_TRUE(m_posted.empty());
  close(fd);
}

}  // namespace
