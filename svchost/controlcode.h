// Service control codes: which signal carries which code, and what a code
// asks of the program slots.
#pragma once

enum : int {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
};

// The code a signal carries: SIGTERM stop, SIGUSR1 pause, SIGUSR2
// continue, SIGHUP 255, SIGRTMIN+k 128+k (rtMin and rtMax are the process's
// SIGRTMIN and SIGRTMAX); 0 for any other signal.
int ControlCodeForSignal(int signo, int rtMin, int rtMax);

enum class ESlotAction { None, RestartOne, RestartAll };

// What a user-defined code (128 to 255) does with slotCount slots: its low
// seven bits name a slot to restart, 127 all of them; anything else nothing.
ESlotAction SlotActionForCode(int code, int slotCount, int* slot);
