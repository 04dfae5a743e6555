// Control codes of the service host.
#include "svchost/controlcode.h"

#include <csignal>

// Turns signals into control codes and codes into slot actions; with rtMin 34, signal 36 becomes
// code 130, which names slot 2.
int ControlCodeForSignal(int signo, int rtMin, int rtMax) {
  switch (signo) {
    case SIGTERM: return SERVICE_CONTROL_STOP;
    case SIGUSR1: return SERVICE_CONTROL_PAUSE;
    case SIGUSR2: return SERVICE_CONTROL_CONTINUE;
    case SIGHUP: return 255;
    default: break;
  }
  if (signo >= rtMin && signo <= rtMax && signo - rtMin <= 127) return 128 + (signo - rtMin);
  return 0;
}

ESlotAction SlotActionForCode(int code, int slotCount, int* slot) {
  if (code < 128 || code > 255) return ESlotAction::None;
  const int index = code & 0x7f;
  // An existing slot wins over the all-slots meaning, so with 128 slots code 255 restarts slot 127
  // alone.
  if (index < slotCount) {
    *slot = index;
    return ESlotAction::RestartOne;
  }
  return index == 127 ? ESlotAction::RestartAll : ESlotAction::None;
}
