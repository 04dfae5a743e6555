// The instance-socket server: accept, read, post, drop.
#include "app/instanceserver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/textconv.h"

// Turns bytes from other processes of the same user into messages for the main thread. The accept
// notifier drains waiting connections into a map keyed by descriptor; each connection's own
// notifier collects bytes until whole frames can be parsed, and frames that match the request
// table go to the post function. Text must end in a zero unit: "A" arrives as 41 00 00 00 and is
// decoded without its last two bytes. Closing stops accepting and posting but keeps reading, while
// a timer drops connections that outstay the limit.
bool AcceptInstanceFrame(const CInstanceFrame& frame, unsigned& msg, std::wstring& text) {
  const SInstanceRequest* request = nullptr;
  for (const SInstanceRequest& r : kInstanceRequests)
    if (static_cast<uint32_t>(r.kind) == frame.kind && r.code == frame.code) request = &r;
  if (!request) return false;
  if (request->kind == FrameKind::CopyData) {
    const std::string& p = frame.payload;
    // cbData includes the terminator: an even count of at least one unit
    // that ends in a zero unit.
    if (p.size() < 2 || p.size() % 2 != 0 || p[p.size() - 1] != 0 || p[p.size() - 2] != 0) return false;
    std::wstring decoded = Utf16leToWide(std::string_view(p).substr(0, p.size() - 2));
    text = decoded.substr(0, decoded.find(L'\0'));
  } else {
    text.clear();
  }
  msg = frame.code;
  return true;
}

CInstanceServer::CInstanceServer(PostFn post) : m_post(std::move(post)) {
  // A quarter of the 2000 ms limit gives a tick every 500 ms, so a stalled peer goes roughly 2 to
  // 2.5 seconds after it was accepted. The timer starts with the first connection, not here.
  m_reaper.setInterval(kIdleLimit / 4);
  QObject::connect(&m_reaper, &QTimer::timeout, this, [this] { DropIdleConnections(); });
}

// A Connection does not close its descriptor itself, so each must go through DropConnection, which
// also erases the entry and so ends the loop.
CInstanceServer::~CInstanceServer() {
  while (!m_connections.empty()) DropConnection(m_connections.begin()->first);
}

bool CInstanceServer::Listen(const std::string& dir) {
  if (dir.empty() || !m_listener.Listen(dir)) return false;
  // Can be made only after Listen has succeeded, since it watches the listener's descriptor.
  m_acceptNotifier = std::make_unique<QSocketNotifier>(m_listener.Fd(), QSocketNotifier::Read);
  QObject::connect(m_acceptNotifier.get(), &QSocketNotifier::activated, this, [this] { OnAccept(); });
  return true;
}

void CInstanceServer::Close() {
  m_bClosed = true;
  // The notifier goes before the listener, so Qt is not left watching a closed descriptor.
  m_acceptNotifier.reset();
  m_listener.Close();
}

void CInstanceServer::OnAccept() {
  // One activation may stand for several waiting peers, so accept until none is left.
  for (;;) {
    const int fd = m_listener.Accept();
    if (fd < 0) return;
    // Another user's process, or a flood of connections, gets nothing.
    if (!PeerIsSameUser(fd) || m_connections.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    Connection c;
    c.accepted = std::chrono::steady_clock::now();
    c.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(c.notifier.get(), &QSocketNotifier::activated, this, [this, fd] { OnReadable(fd); });
    // Moving the entry into the map leaves the notifier at its heap address, so the connection
    // made above stays valid.
    m_connections.emplace(fd, std::move(c));
    if (!m_reaper.isActive()) m_reaper.start();
  }
}

void CInstanceServer::OnReadable(int fd) {
  auto it = m_connections.find(fd);
  // The connection may already have been dropped; then there is nothing to read.
  if (it == m_connections.end()) return;
  Connection& c = it->second;
  bool ended = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.buffer.append(buf, static_cast<size_t>(n));
      // Bounds the memory one peer can take: past one header plus the largest payload, reading
      // stops and the connection ends after the frames already received are handled.
      if (c.buffer.size() <= kFrameHeaderSize + kMaxFramePayload) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    }
    ended = true;  // end of stream, error, or more than any frame can hold
    break;
  }
  CInstanceFrame frame;
  size_t consumed = 0;
  FrameParse r;
  // One read may bring several frames, or only part of one. Complete frames are cut off the front;
  // an incomplete rest stays in the buffer for the next activation.
  while ((r = ParseFrame(c.buffer, frame, consumed)) == FrameParse::Complete) {
    c.buffer.erase(0, consumed);
    unsigned msg = 0;
    std::wstring text;
    if (AcceptInstanceFrame(frame, msg, text) && !m_bClosed) {
      // WM_COPYDATA: the text is copied into the posted message.
      const bool hasText = frame.kind == static_cast<uint32_t>(FrameKind::CopyData);
      m_post(msg, hasText ? std::make_unique<CTextPayload>(std::move(text)) : nullptr);
    }
  }
  if (ended || r == FrameParse::Malformed) DropConnection(fd);
}

void CInstanceServer::DropIdleConnections() {
  // A peer still connected this long after its connection was accepted is
  // idle or stalled.
  const auto limit = std::chrono::steady_clock::now() - kIdleLimit;
  // Descriptors are collected first because DropConnection erases from the map being walked.
  std::vector<int> stale;
  for (auto& [fd, c] : m_connections)
    if (c.accepted < limit) stale.push_back(fd);
  for (int fd : stale) DropConnection(fd);
}

void CInstanceServer::DropConnection(int fd) {
  auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  // The notifier must stop watching before the descriptor is closed, as the system may reuse its
  // number at once.
  it->second.notifier.reset();
  close(fd);
  m_connections.erase(it);
  if (m_connections.empty()) m_reaper.stop();
}
