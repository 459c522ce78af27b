// run.cpp - GuiRunApplication: the set-up of a window program's run, its
// main routine and the tear-down in reverse. Its own file: it calls the
// program's InstRun, which only a program (or a test) defines.
#include <new>

#include "installer/args.h"
#include "installer/files.h"
#include "installer/heap.h"
#include "installer/winlib/app.h"

namespace {
tGuiTrace gTrace = nullptr;
void Trace(const char* step) {
  if (gTrace != nullptr) gTrace(step);
}
}  // namespace

void GuiSetTrace(tGuiTrace trace) { gTrace = trace; }

int GuiRunApplication(void* instance, const char*, int) {
  InstFileApiMode();
  Trace("file mode");
  InstMemInit(kInstHeapDefaultReserve);   // the run goes on whatever the result
  Trace("heap");
  HdlCache().Prepare();
  Trace("cache");
  // A run that cannot make its objects has shown nothing: exit code 1,
  // never 0, so it is not taken for success.
  int result = 1;
  auto* app = new (std::nothrow) cGuiApp(instance);
  if (app != nullptr) {
    Trace("application");
    auto* args = new (std::nothrow) cAppArgs{instance, InstArgInit(1)};
    if (args != nullptr && args->args != nullptr) {
      Trace("arguments");
      result = InstRun(args);
      Trace("main");
      InstArgFree(args->args);
      delete args;
      Trace("arguments gone");
    } else {
      delete args;
    }
    delete app;
    Trace("application gone");
  }
  HdlCache().ReleaseAll();
  // The window layer's records came from the heap: they go before it does.
  PfWindowExit();
  Trace("cache released");
  InstMemRelease();
  Trace("heap released");
  return result;
}
