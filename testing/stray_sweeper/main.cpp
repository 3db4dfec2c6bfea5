// Runs the engine's sweep for leftover components once, as the program hosting the
// engine would: tests copy it into an application folder of their own.
#include "engine/process/child_process.h"

int main() {
  norvane::process::TerminateStrayComponents();
  return 0;
}
