// The kind table.
#include "engine/triggerrule.h"

const char* const KindSectionName[kKindCount] = {"WLAN", "PROCESS", "USBDEVICE", "FOLDER", "EVENTLOG", "SERVICE"};
