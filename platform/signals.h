// Signals as a descriptor: SIGINT, SIGTERM and SIGHUP write their number
// into a pipe whose read end the main loop watches, so a terminal's Ctrl-C
// and the service host's stop both take the normal shutdown path, and a
// hang-up reloads the settings as daemons do.
#pragma once

// Installs the handlers once; returns the read end (non-blocking), or -1.
// SIGPIPE is ignored from then on: a peer that goes away must not kill us.
int InstallTerminationPipe();
// From the first instruction on: a peer that goes away (SIGPIPE) or a
// hang-up before the main loop runs must not end the program.
void IgnoreEarlySignals();
// Reads one pending signal number, 0 when none is pending.
int ReadTerminationSignal(int fd);
