// xcb queries for the display test and the title search.
#include "platform/x11.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct XcbConnection {
  xcb_connection_t* c = nullptr;
  int screen = 0;
  XcbConnection() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return;
    c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
    }
  }
  ~XcbConnection() {
    if (c) xcb_disconnect(c);
  }
};

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  XcbReply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string StringProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
  XcbReply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

bool TitleMatches(const std::string& have, const std::string& want) {
  if (have == want) return true;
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
  const xcb_setup_t* setup = xcb_get_setup(x.c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < x.screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return out;
  const xcb_window_t root = it.data->root;
  const xcb_atom_t netName = Atom(x.c, "_NET_WM_NAME");
  const xcb_atom_t netPid = Atom(x.c, "_NET_WM_PID");
  XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, root), nullptr));
  if (!tree) return out;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < n; ++i) {
    std::string name = StringProperty(x.c, kids[i], netName);
    if (name.empty()) name = StringProperty(x.c, kids[i], XCB_ATOM_WM_NAME);
    if (!TitleMatches(name, title)) continue;
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        x.c, xcb_get_property(x.c, 0, kids[i], netPid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (r && r->format == 32 && xcb_get_property_value_length(r.get()) == 4)
      out.push_back(static_cast<pid_t>(*static_cast<const uint32_t*>(xcb_get_property_value(r.get()))));
  }
  return out;
}
