// probe.cpp - a program linked like the installer: it sets the layer up,
// uses heap, lists, arguments, names and the scan, and releases it, with
// objects made before the heap's life and deleted after it. Each failed
// check ends the program with its own exit code; 0 means all held.
// Run with the arguments "a,b" and "-x=1".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "installer/args.h"
#include "installer/files.h"
#include "installer/heap.h"
#include "installer/lists.h"

namespace {

// Made by static initialisation, destroyed after main: the platform heap.
std::string gEarly(300, 'e');

bool InRegion(const void* p) {
  const InstHeap& h = InstMemState();
  auto u = static_cast<const uint8_t*>(p);
  return h.active && u >= h.base && u < h.base + h.top;
}

struct Item : inst::cListElmDL {
  explicit Item(int v) : value(v) {}
  int value;
};

int CountThreads() {
  PfDir* d = nullptr;
  if (PfDirOpen("/proc/self/task", &d) != 0) return -1;
  char name[256];
  PfFileInfo info;
  int n = 0;
  while (PfDirNext(d, name, sizeof name, &info) == 1)
    if (name[0] != '.') ++n;
  PfDirClose(d);
  return n;
}

const char* BaseName(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

}  // namespace

int main() {
  auto* before = new std::vector<int>(500, 1);   // platform heap
  if (InRegion(before)) return 2;

  InstFileApiMode();
  if (InstMemInit(kInstHeapDefaultReserve) != 1) return 3;
  if (InstMemState().size != kInstHeapDefaultReserve) return 4;

  auto* during = new std::string(1000, 'd');
  if (!InRegion(during) || !InRegion(during->data())) return 5;
  delete during;
  void* raw = ::operator new(64);   // given back only after the release
  if (!InRegion(raw)) return 5;

  // Lists: removal of the element the walk stands on.
  inst::cListDL list;
  for (int i = 0; i < 5; ++i) list.Append(new Item(i));
  for (auto* e = list.First(); e != nullptr; e = list.Next()) {
    if (static_cast<Item*>(e)->value % 2 != 0) {
      list.Remove(e);
      delete e;
    }
  }
  if (list.Count() != 3 || static_cast<Item*>(list.Tail())->value != 4) return 6;
  while (auto* e = list.First()) {
    list.Remove(e);
    delete e;
  }

  // Arguments: module name first, the comma splits, options at '='.
  SysArgList* args = InstArgInit(1);
  if (args == nullptr || !InRegion(args)) return 7;
  if (args->argCount != 3 || std::strcmp(args->args[1], "a") != 0 ||
      std::strcmp(args->args[2], "b") != 0)
    return 8;
  if (args->optCount != 1 || std::strcmp(args->optNames[0], "x") != 0 ||
      std::strcmp(args->optValues[0], "1") != 0)
    return 9;
  const std::string module = args->args[0];
  InstArgFree(args);

  // The scan finds this program by its full path.
  InstFind* f = InstFindOpen(module.c_str(), 0, 0);
  InstFindEntry e;
  if (f == nullptr || InstFindNext(f, &e) != 1 || std::strcmp(e.name, BaseName(module.c_str())) != 0)
    return 10;
  InstFindClose(f);

  char cwd[4096];
  if (InstFileCurDir(cwd, sizeof cwd, 0) <= 0) return 11;

  InstMemRelease();
  if (InstMemState().active != 0) return 12;
  ::operator delete(raw);   // its region is gone: ignored
  delete before;            // made before the heap: back to the platform heap

  auto* after = new int(5);
  if (InRegion(after)) return 13;
  delete after;

  if (CountThreads() != 1) return 14;
  std::puts("probe ok");
  return 0;
}
