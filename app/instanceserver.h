// CInstanceServer: this instance's end of the instance socket. It accepts
// connections of the same user, reads their frames, turns each accepted
// request into a message for the main thread, and drops a connection that
// ends, sends a malformed frame, or stays open past the idle period.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/eventpayload.h"
#include "engine/orvanecore.h"
#include "platform/instancesocket.h"

// Codes of the copy-data requests; 0x47B opens the settings sheet.
enum : uint32_t { COPYDATA_RUN_WIZARD = 0x479, COPYDATA_CLOSE_INSTANCE = 0x47A, COPYDATA_OPEN_SETTINGS = 0x47B };

// The requests other processes may send, each by frame kind and code; the
// code is also the message posted. Copy data carries a text, a posted
// message nothing.
struct SInstanceRequest {
  FrameKind kind;
  uint32_t code;
};
inline constexpr SInstanceRequest kInstanceRequests[] = {
    {FrameKind::CopyData, COPYDATA_RUN_WIZARD},
    {FrameKind::CopyData, COPYDATA_CLOSE_INSTANCE},
    {FrameKind::CopyData, COPYDATA_OPEN_SETTINGS},
    {FrameKind::PostedMessage, WM_RELOAD_SETTINGS},
};

// Checks one frame from another process: a request of kInstanceRequests,
// copy data with a terminated UTF-16LE text. On success sets the message id
// and (for copy data) the text up to its terminator.
bool AcceptInstanceFrame(const CInstanceFrame& frame, unsigned& msg, std::wstring& text);

class CInstanceServer : public QObject {
 public:
  // Receives each accepted request: its message and, for copy data, the
  // text as a CTextPayload.
  using PostFn = std::function<void(unsigned msg, std::unique_ptr<CEventPayload> payload)>;

  // A peer still connected this long after it was accepted is dropped.
  static constexpr std::chrono::milliseconds kIdleLimit{2000};
  static constexpr size_t kMaxConnections = 32;

  explicit CInstanceServer(PostFn post);
  ~CInstanceServer() override;

  // Listens in the socket directory; false when the socket cannot be made.
  bool Listen(const std::string& dir);
  // Others stop finding this instance; open connections are still read to
  // their end, but nothing more is posted.
  void Close();
  size_t ConnectionCount() const { return m_connections.size(); }

 private:
  struct Connection {
    std::chrono::steady_clock::time_point accepted;
    std::unique_ptr<QSocketNotifier> notifier;
    std::string buffer;
  };
  void OnAccept();
  void OnReadable(int fd);
  void DropConnection(int fd);
  void DropIdleConnections();

  PostFn m_post;
  bool m_bClosed = false;
  CInstanceListener m_listener;
  std::unique_ptr<QSocketNotifier> m_acceptNotifier;
  std::map<int, Connection> m_connections;
  QTimer m_reaper;
};
