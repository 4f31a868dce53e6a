// Signal handling and the orderly shutdown.
#pragma once

// Installs the handlers and starts the thread that carries out their actions.
void signal_setup();
// Orderly shutdown after "Received Signal for Termination"; exits 0.
[[noreturn]] void sigterm();
// Shutdown steps shared by TERM, fatal signals and failed internal checks:
// listeners closed, cache journals written, categorisation cache saved, PID
// file removed, exit with `status`.
[[noreturn]] void qvane_shutdown(int status);
// Backtrace of the calling context to the native log, or standard error.
void qvane_trace();
