// diagcmd.h - the diagnosis in the server: the commands 0xBD (run), 0xB5
// (result entries) and 0xB7 (end), the daily AutoDiag run of the area's run
// loop, the repair after a crash, and the server's services the engine's
// run uses (backup windows, the progress list, the "<system>" session, the
// alerts).
// Not here: the run itself (engine/diagnosis.h).
#pragma once

// Installs the handlers and the hooks. At start, before any area opens.
void SrvDgnInstall();
