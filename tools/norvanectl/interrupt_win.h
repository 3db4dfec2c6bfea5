#pragma once
// How norvanectl learns that it is to end: Ctrl+C or Ctrl+Break, the console
// closing, the user logging off or Windows shutting down. The loops that wait
// look at Interrupted() between short sleeps.
//
// While a proxy-mode session holds this account's proxy settings, a close, logoff
// or shutdown (after which Windows ends the process as soon as the notice has been
// handled) waits, a few seconds at most, until the session has put them back.
//
// Tests cannot press Ctrl+C under Wine (there is no console to send it to): when
// the environment names an event in NORVANECTL_STOP_EVENT, setting that event
// counts as Ctrl+C. The variable is for tests only.

namespace norvane::ctl {

// Once, at the start: the console handler and the test event.
void InstallInterruptHandlers();
bool Interrupted();

// While one exists, an end of the console, the session or the system waits for
// it to be destroyed (up to kEndGraceMs).
class ProcessEndHold {
 public:
  ProcessEndHold();
  ~ProcessEndHold();
  ProcessEndHold(const ProcessEndHold&) = delete;
  ProcessEndHold& operator=(const ProcessEndHold&) = delete;
};

// For a notice after which Windows ends the process: asks the loops to end, then
// waits until no hold is left (or the grace time is over).
void EndBeforeTheProcessGoes();

}  // namespace norvane::ctl
