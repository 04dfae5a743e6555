// An instance's event values as a kind's table reads them: each row's
// property in the row's text form (engine/kindtable.h), in row order.
#pragma once

#include <span>

#include "engine/eventpayload.h"
#include "engine/kindtable.h"

class CWmiObject;
class CWmiValue;

// The value in the form; Text and TextAlways alike.
std::wstring WmiValueText(const CWmiValue& value, ValueForm form);

// One value per row: the instance's property of the row's name (compared
// without regard to case) in the row's form. A property the instance lacks
// stays absent, except that a TextAlways row is then empty.
CEventValues InstanceEventValues(const CWmiObject& instance, std::span<const CPlaceholderRow> rows);
