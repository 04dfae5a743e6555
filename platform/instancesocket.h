// The instance socket through which other processes reach a running
// instance: each instance listens on <dir>/OrvaneMainWnd.<pid>, a Unix stream
// socket in the per-user directory of InstanceSocketDir(). A request is one
// frame: 32-bit kind (0 copy data, 1 posted message), 32-bit code, 32-bit
// byte count, then the payload; integers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CInstanceFrame {
  uint32_t kind = 0;
  uint32_t code = 0;
  std::string payload;
};

enum class FrameKind : uint32_t { CopyData = 0, PostedMessage = 1 };

// A frame larger than this is malformed: no request needs more.
constexpr uint32_t kMaxFramePayload = 64 * 1024;
constexpr size_t kFrameHeaderSize = 12;
constexpr const char* kInstanceSocketPrefix = "OrvaneMainWnd.";

std::string EncodeFrame(const CInstanceFrame& frame);

enum class FrameParse { NeedMore, Complete, Malformed };
// Parses one frame from the start of `buffer`; on Complete sets `frame` and
// `consumed`. Neither is touched otherwise.
FrameParse ParseFrame(std::string_view buffer, CInstanceFrame& frame, size_t& consumed);

class CInstanceListener {
 public:
  CInstanceListener() = default;
  ~CInstanceListener();
  CInstanceListener(const CInstanceListener&) = delete;
  CInstanceListener& operator=(const CInstanceListener&) = delete;

  // Binds <dir>/OrvaneMainWnd.<pid> (replacing a stale file of that name).
  bool Listen(const std::string& dir);
  // Removes the socket file and closes the listener; others stop finding us.
  void Close();
  int Fd() const { return m_fd; }
  const std::string& Path() const { return m_path; }
  // Accepts one connection (non-blocking descriptor), or -1.
  int Accept();

 private:
  int m_fd = -1;
  std::string m_path;
};

// True when the peer of a connected Unix socket runs under our effective uid.
bool PeerIsSameUser(int fd);

// Full paths of the instance sockets in `dir`.
std::vector<std::string> ListInstanceSockets(const std::string& dir);

enum class SendResult { Sent, Stale, Failed };
// Connects to one instance socket and sends one frame. Stale: nobody listens
// there (the file was left by an instance that died).
SendResult SendFrameTo(const std::string& socketPath, const CInstanceFrame& frame);
