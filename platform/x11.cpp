// xcb queries for the display test, the title search and the hang test.
// The client library is loaded only when a display is named: an instance
// on a server maps nothing of X11.
#include "platform/x11.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/sharedmodule.h"

namespace {

#define ORVANE_XCB_FUNCTIONS(X)                                                                            \
  X(xcb_connect) X(xcb_connection_has_error) X(xcb_disconnect) X(xcb_flush) X(xcb_get_file_descriptor)    \
  X(xcb_get_property) X(xcb_get_property_reply) X(xcb_get_property_value) X(xcb_get_property_value_length) \
  X(xcb_get_selection_owner) X(xcb_get_selection_owner_reply) X(xcb_get_setup) X(xcb_get_window_attributes) \
  X(xcb_get_window_attributes_reply) X(xcb_intern_atom) X(xcb_intern_atom_reply) X(xcb_poll_for_event)     \
  X(xcb_query_tree) X(xcb_query_tree_children) X(xcb_query_tree_children_length) X(xcb_query_tree_reply)    \
  X(xcb_screen_next) X(xcb_send_event) X(xcb_setup_roots_iterator) X(xcb_change_window_attributes)

// The functions of libxcb this file calls, bound when it loads. Every user
// holds its own; the loader counts them, and the last one unloads it.
struct CXcb {
#define ORVANE_XCB_POINTER(name) decltype(&::name) name = nullptr;
  ORVANE_XCB_FUNCTIONS(ORVANE_XCB_POINTER)
#undef ORVANE_XCB_POINTER
  CSharedModule module;

  bool Load() {
    if (!module.Open("libxcb.so.1")) return false;
    bool all = true;
#define ORVANE_XCB_BIND(name) all = all && (name = module.Function<decltype(name)>(#name)) != nullptr;
    ORVANE_XCB_FUNCTIONS(ORVANE_XCB_BIND)
#undef ORVANE_XCB_BIND
    if (!all) module.Close();
    return all;
  }
};

// Asks the X server questions through xcb: a request is sent, its reply awaited, and the malloc'ed
// reply freed by XcbReply. The free functions open a connection for the length of one call, while
// CX11PingClient keeps its own. Its constructor looks up the atoms and selects the root's events,
// on which both PingableWindows and Ping depend. The window ids that PingableWindows returns are
// the ones to hand to Ping.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbConnection {
  CXcb L;
  xcb_connection_t* c = nullptr;
  int screen = 0;
  XcbConnection() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d || !L.Load()) return;
    c = L.xcb_connect(nullptr, &screen);
    if (L.xcb_connection_has_error(c)) {
      L.xcb_disconnect(c);
      c = nullptr;
    }
  }
  ~XcbConnection() {
    if (c) L.xcb_disconnect(c);
  }
};

xcb_atom_t Atom(const XcbConnection& x, const char* name) {
  const CXcb& L = x.L;
  xcb_connection_t* c = x.c;
  XcbReply<xcb_intern_atom_reply_t> r(
      L.xcb_intern_atom_reply(c, L.xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string StringProperty(const XcbConnection& x, xcb_window_t w, xcb_atom_t prop) {
  const CXcb& L = x.L;
  xcb_connection_t* c = x.c;
  XcbReply<xcb_get_property_reply_t> r(
      L.xcb_get_property_reply(c, L.xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(L.xcb_get_property_value(r.get())),
                     static_cast<size_t>(L.xcb_get_property_value_length(r.get())));
}

bool TitleMatches(const std::string& have, const std::string& want) {
  if (have == want) return true;
  // A shorter title fails here too, since compare then sees fewer characters. For "Inbox", "Inbox
  // - Browser" passes this and the separator test, while "Inbox2" passes only this one.
  if (have.compare(0, want.size(), want) != 0) return false;
  const std::string rest = have.substr(want.size());
  return rest.rfind(" - ", 0) == 0 || rest.rfind(" \xE2\x80\x94 ", 0) == 0;
}

}  // namespace

bool IsX11DisplayReachable() { return XcbConnection().c != nullptr; }

std::vector<pid_t> FindWindowPidsByTitle(const std::string& title) {
  std::vector<pid_t> out;
  XcbConnection x;
  if (!x.c) return out;
  const CXcb& L = x.L;
  const xcb_setup_t* setup = L.xcb_get_setup(x.c);
  xcb_screen_iterator_t it = L.xcb_setup_roots_iterator(setup);
  for (int i = 0; i < x.screen && it.rem; ++i) L.xcb_screen_next(&it);
  if (!it.rem) return out;
  const xcb_window_t root = it.data->root;
  const xcb_atom_t netName = Atom(x, "_NET_WM_NAME");
  const xcb_atom_t netPid = Atom(x, "_NET_WM_PID");
  XcbReply<xcb_query_tree_reply_t> tree(L.xcb_query_tree_reply(x.c, L.xcb_query_tree(x.c, root), nullptr));
  if (!tree) return out;
  const xcb_window_t* kids = L.xcb_query_tree_children(tree.get());
  const int n = L.xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < n; ++i) {
    std::string name = StringProperty(x, kids[i], netName);
    if (name.empty()) name = StringProperty(x, kids[i], XCB_ATOM_WM_NAME);
    if (!TitleMatches(name, title)) continue;
    XcbReply<xcb_get_property_reply_t> r(L.xcb_get_property_reply(
        x.c, L.xcb_get_property(x.c, 0, kids[i], netPid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (r && r->format == 32 && L.xcb_get_property_value_length(r.get()) == 4)
      out.push_back(static_cast<pid_t>(*static_cast<const uint32_t*>(L.xcb_get_property_value(r.get()))));
  }
  return out;
}

struct CX11PingClient::Impl {
  XcbConnection x;
  xcb_window_t root = 0;
  xcb_atom_t netPid = 0, protocols = 0, ping = 0;
  // Raised before each ping, so every ping on this connection carries a different stamp until the
  // counter wraps.
  uint32_t serial = 0;
};

CX11PingClient::CX11PingClient() : m(std::make_unique<Impl>()) {
  if (!m->x.c) return;
  const CXcb& L = m->x.L;
  const xcb_setup_t* setup = L.xcb_get_setup(m->x.c);
  xcb_screen_iterator_t it = L.xcb_setup_roots_iterator(setup);
  for (int i = 0; i < m->x.screen && it.rem; ++i) L.xcb_screen_next(&it);
  if (!it.rem) {
    L.xcb_disconnect(m->x.c);
    m->x.c = nullptr;
    return;
  }
  m->root = it.data->root;
  m->netPid = Atom(m->x, "_NET_WM_PID");
  m->protocols = Atom(m->x, "WM_PROTOCOLS");
  m->ping = Atom(m->x, "_NET_WM_PING");
  // Answers are sent to the root with the structure masks; these two can be
  // selected by any number of clients (unlike SubstructureRedirect).
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  L.xcb_change_window_attributes(m->x.c, m->root, XCB_CW_EVENT_MASK, &mask);
  L.xcb_flush(m->x.c);
}

// Defined here because unique_ptr can delete Impl only where its type is complete.
CX11PingClient::~CX11PingClient() = default;

bool CX11PingClient::Connected() const { return m->x.c && !m->x.L.xcb_connection_has_error(m->x.c); }

std::vector<std::pair<pid_t, uint32_t>> CX11PingClient::PingableWindows() {
  std::vector<std::pair<pid_t, uint32_t>> out;
  if (!Connected()) return out;
  const CXcb& L = m->x.L;
  xcb_connection_t* c = m->x.c;
  XcbReply<xcb_query_tree_reply_t> tree(L.xcb_query_tree_reply(c, L.xcb_query_tree(c, m->root), nullptr));
  if (!tree) return out;
  const xcb_window_t* kids = L.xcb_query_tree_children(tree.get());
  const int n = L.xcb_query_tree_children_length(tree.get());

  // Requests go out together and replies are collected after: one round
  // trip per step instead of one per window.
  std::vector<xcb_get_window_attributes_cookie_t> attrs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) attrs[size_t(i)] = L.xcb_get_window_attributes(c, kids[i]);
  std::vector<xcb_window_t> viewable;
  for (int i = 0; i < n; ++i) {
    XcbReply<xcb_get_window_attributes_reply_t> a(L.xcb_get_window_attributes_reply(c, attrs[size_t(i)], nullptr));
    if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
      viewable.push_back(kids[i]);
  }

  auto pidOf = [&](xcb_window_t w, pid_t& pid) {
    XcbReply<xcb_get_property_reply_t> r(
        L.xcb_get_property_reply(c, L.xcb_get_property(c, 0, w, m->netPid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!r || r->format != 32 || L.xcb_get_property_value_length(r.get()) != 4) return false;
    pid = static_cast<pid_t>(*static_cast<const uint32_t*>(L.xcb_get_property_value(r.get())));
    return true;
  };
  auto pingable = [&](xcb_window_t w) {
    XcbReply<xcb_get_property_reply_t> r(
        L.xcb_get_property_reply(c, L.xcb_get_property(c, 0, w, m->protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!r || r->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(L.xcb_get_property_value(r.get()));
    const int count = L.xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < count; ++i)
      if (atoms[i] == m->ping) return true;
    return false;
  };

  for (xcb_window_t top : viewable) {
    xcb_window_t client = top;
    pid_t pid = 0;
    bool found = pidOf(top, pid);
    if (!found) {
      // A window manager's frame: the client is one of its children.
      XcbReply<xcb_query_tree_reply_t> sub(L.xcb_query_tree_reply(c, L.xcb_query_tree(c, top), nullptr));
      if (!sub) continue;
      const xcb_window_t* inner = L.xcb_query_tree_children(sub.get());
      const int k = L.xcb_query_tree_children_length(sub.get());
      for (int i = 0; i < k && !found; ++i) {
        if (pidOf(inner[i], pid)) {
          client = inner[i];
          found = true;
        }
      }
    }
    if (!found || pid <= 0) continue;
    bool known = false;
    for (const auto& p : out) known = known || p.first == pid;
    if (!known && pingable(client)) out.emplace_back(pid, client);
  }
  return out;
}

CX11PingClient::PingResult CX11PingClient::Ping(uint32_t window, int timeoutMs, const std::vector<int>& abortFds) {
  if (!Connected()) return PingResult::NoAnswer;
  const CXcb& L = m->x.L;
  xcb_connection_t* c = m->x.c;
  // Drop answers to earlier pings that came too late.
  while (xcb_generic_event_t* e = L.xcb_poll_for_event(c)) std::free(e);

  const uint32_t stamp = ++m->serial;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = m->protocols;
  ev.data.data32[0] = m->ping;
  ev.data.data32[1] = stamp;
  ev.data.data32[2] = window;
  // No event mask: delivered to the window's owner, whatever it selected.
  L.xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  L.xcb_flush(c);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<pollfd> fds;
  fds.push_back(pollfd{L.xcb_get_file_descriptor(c), POLLIN, 0});
  for (int fd : abortFds) fds.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    while (xcb_generic_event_t* e = L.xcb_poll_for_event(c)) {
      bool answered = false;
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* cm = reinterpret_cast<const xcb_client_message_event_t*>(e);
        answered = cm->type == m->protocols && cm->format == 32 && cm->data.data32[0] == m->ping &&
                   cm->data.data32[1] == stamp && cm->data.data32[2] == window;
      }
      std::free(e);
      if (answered) return PingResult::Answered;
    }
    if (L.xcb_connection_has_error(c)) return PingResult::NoAnswer;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return PingResult::NoAnswer;
    for (pollfd& p : fds) p.revents = 0;
    const int r = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return PingResult::NoAnswer;
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) return PingResult::Aborted;
  }
}

bool HasXEmbedTray() {
  XcbConnection x;
  if (!x.c) return false;
  const CXcb& L = x.L;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(x.screen);
  const xcb_atom_t atom = Atom(x, name.c_str());
  if (atom == XCB_ATOM_NONE) return false;
  XcbReply<xcb_get_selection_owner_reply_t> r(
      L.xcb_get_selection_owner_reply(x.c, L.xcb_get_selection_owner(x.c, atom), nullptr));
  return r && r->owner != XCB_NONE;
}
