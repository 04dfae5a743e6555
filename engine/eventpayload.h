// What travels with a posted event: the payload of a message is owned by the
// message, so a message dropped at shutdown still frees it. WMI objects and
// folder events derive from CEventPayload.
#pragma once

#include <optional>
#include <string>
#include <vector>

class CEventPayload {
 public:
  virtual ~CEventPayload() = default;
};

// Event values of one event, parallel to the kind's placeholder table; an
// empty optional is a property the event lacks.
using CEventValues = std::vector<std::optional<std::wstring>>;

// Text carried by the copy-data requests (run the wizard, close).
class CTextPayload : public CEventPayload {
 public:
  explicit CTextPayload(std::wstring t) : text(std::move(t)) {}
  std::wstring text;
};
