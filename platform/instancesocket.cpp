// Unix-socket framing, listener and client for instance requests.
#include "platform/instancesocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Carries single-frame requests between processes over Unix stream sockets. A listener binds a
// socket file named after its pid; a sender finds such files by listing the directory, connects to
// one and sends an encoded frame. Since a stream may deliver a frame in pieces, the parser works
// on whatever has been collected and asks for more until the frame is whole. The listener owns
// both its descriptor and its socket file, and closing it gives up both.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down, so bytes 2C 01 00 00 give 0x12C, or 300. The cast keeps bytes
  // above 7F from being sign-extended. The caller must have checked that four bytes are there.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the terminating NUL that the memset put
  // there.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

std::string EncodeFrame(const CInstanceFrame& frame) {
  std::string out;
  out.reserve(kFrameHeaderSize + frame.payload.size());
  PutU32(out, frame.kind);
  PutU32(out, frame.code);
  PutU32(out, static_cast<uint32_t>(frame.payload.size()));
  out += frame.payload;
  return out;
}

FrameParse ParseFrame(std::string_view buffer, CInstanceFrame& frame, size_t& consumed) {
  if (buffer.size() < kFrameHeaderSize) return FrameParse::NeedMore;
  const uint32_t kind = GetU32(buffer, 0);
  const uint32_t count = GetU32(buffer, 8);
  // Checked before waiting for the payload, so a bad header is rejected at once and a huge count
  // never makes the caller collect that much.
  if (kind > static_cast<uint32_t>(FrameKind::PostedMessage) || count > kMaxFramePayload)
    return FrameParse::Malformed;
  if (buffer.size() < kFrameHeaderSize + count) return FrameParse::NeedMore;
  frame.kind = kind;
  frame.code = GetU32(buffer, 4);
  frame.payload.assign(buffer.substr(kFrameHeaderSize, count));
  // Header and payload: a count of 5 consumes 17 bytes, and what follows them in the buffer is
  // left to the caller.
  consumed = kFrameHeaderSize + count;
  return FrameParse::Complete;
}

CInstanceListener::~CInstanceListener() { Close(); }

bool CInstanceListener::Listen(const std::string& dir) {
  Close();
  const std::string path = dir + "/" + kInstanceSocketPrefix + std::to_string(getpid());
  sockaddr_un addr{};
  if (!MakeAddress(path, addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  unlink(path.c_str());  // a stale socket of an earlier process with our pid
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  m_fd = fd;
  m_path = path;
  return true;
}

void CInstanceListener::Close() {
  if (m_fd < 0) return;
  // The name goes before the descriptor, so new senders stop finding the socket while it can still
  // take connections.
  unlink(m_path.c_str());
  close(m_fd);
  m_fd = -1;
  m_path.clear();
}

int CInstanceListener::Accept() {
  if (m_fd < 0) return -1;
  return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

bool PeerIsSameUser(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was made; the peer does not supply
  // them in its data. A failed query counts as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == geteuid();
}

std::vector<std::string> ListInstanceSockets(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  const size_t prefix = std::strlen(kInstanceSocketPrefix);
  while (const dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, kInstanceSocketPrefix, prefix) != 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st{};
    // lstat does not follow links, so a symlink with the right prefix is left out even if it leads
    // to a socket.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) out.push_back(path);
  }
  closedir(d);
  return out;
}

SendResult SendFrameTo(const std::string& socketPath, const CInstanceFrame& frame) {
  sockaddr_un addr{};
  if (!MakeAddress(socketPath, addr)) return SendResult::Failed;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SendResult::Failed;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(fd);
    // A socket file without a listener refuses the connection, and one removed since it was listed
    // is not found; both mean the instance is gone.
    return (err == ECONNREFUSED || err == ENOENT) ? SendResult::Stale : SendResult::Failed;
  }
  const std::string bytes = EncodeFrame(frame);
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, a peer that closes early would raise SIGPIPE, which by default ends
    // this process; with it, send fails with EPIPE.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return ok ? SendResult::Sent : SendResult::Failed;
}
