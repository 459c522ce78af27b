// Platform threads: the stack floor, names cut for the kernel, ids.
#include "platform/pf_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "platform/pf_sync.h"

namespace {

// Written by the probe thread; read after its handle was signalled, which
// orders the writes before the reads.
struct Probe {
  size_t stack = 0;
  uint32_t id = 0;
  std::string name;
  // Input from the test; null skips the naming step and leaves name empty.
  const char* setName = nullptr;
};

uint32_t ProbeBody(void* p) {
  Probe* pr = static_cast<Probe*>(p);
  pthread_attr_t attr;
  // Asks for the running thread's real attributes, not the requested ones. If this fails, stack
  // stays 0 and the size check reports it.
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    size_t size = 0;
    ::pthread_attr_getstacksize(&attr, &size);
    pr->stack = size;
    ::pthread_attr_destroy(&attr);
  }
  pr->id = PfThreadId();
  if (pr->setName != nullptr) {
    PfThreadSetName(pr->setName);
    // Larger than the kernel's 16-byte name, so any cut seen comes from setting the name and not
    // from this buffer.
    char buf[64];
    if (PfThreadGetName(buf, sizeof buf) == 0) pr->name = buf;
  }
  return 0;
}

Probe RunProbe(uint32_t stackBytes, const char* name = nullptr) {
  Probe pr;
  pr.setName = name;
  tSysHandle t = kSysNullHandle;
  uint32_t id = 0;
  EXPECT_EQ(0, PfThreadStart(ProbeBody, &pr, stackBytes, true, &id, &t));
  if (t != kSysNullHandle) {
    // The thread writes into the local pr, so it has to finish before pr is read and returned.
    EXPECT_EQ(0, t->Wait(30000));
    PfClose(t);
  }
  EXPECT_EQ(id, pr.id);
  return pr;
}

TEST(PfThread, StacksAreRaisedToTheFloorAndLargerRequestsKept) {
  struct Case { uint32_t ask; size_t atLeast; };
  const Case kCases[] = {
      {0, kPfThreadStackFloor},
      {4 * 1024, kPfThreadStackFloor},
      {32 * 1024, kPfThreadStackFloor},
      {kPfThreadStackJob, kPfThreadStackJob},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ask);
    Probe pr = RunProbe(c.ask);
    // Requests of 0, 4 KiB and 32 KiB must all end up with at least the floor.
    EXPECT_GE(pr.stack, c.atLeast);
    EXPECT_LT(pr.stack, c.atLeast + 64 * 1024);   // not wildly more
  }
}

TEST(PfThread, NamesAreCutToFifteenCharacters) {
  Probe pr = RunProbe(0, "T52 a name longer than fifteen");
  // The kernel keeps 16 bytes including the terminator, so 15 characters remain: the cut falls
  // right after "long".
  EXPECT_EQ("T52 a name long", pr.name);
  Probe shortName = RunProbe(0, "T52 Rebuild");
  EXPECT_EQ("T52 Rebuild", shortName.name);
}

TEST(PfThread, IdsAreKernelThreadIds) {
  EXPECT_EQ(uint32_t(::gettid()), PfThreadId());
  Probe pr = RunProbe(0);
  EXPECT_NE(0u, pr.id);
  EXPECT_NE(PfThreadId(), pr.id);
}

TEST(PfThread, StartRefusesANullRoutine) {
  // A non-null start value, so the check below proves that a refused start clears the handle.
  tSysHandle t = reinterpret_cast<tSysHandle>(1);
  EXPECT_GT(0, PfThreadStart(nullptr, nullptr, 0, false, nullptr, &t));
  EXPECT_EQ(kSysNullHandle, t);
}

TEST(PfThread, HandleClosedBeforeTheThreadEndsLeavesItRunning) {
  tSysHandle go = PfEventCreate(true, false);
  tSysHandle done = PfEventCreate(true, false);
  struct Ctx { tSysHandle go, done; } ctx{go, done};
  tSysHandle t;
  ASSERT_EQ(0, PfThreadStart([](void* p) -> uint32_t {
              Ctx* c = static_cast<Ctx*>(p);
              // Blocks until go is set, which guarantees that the thread is still running when its
              // handle is closed.
              c->go->Wait(30000);
              PfEventSet(c->done);
              return 0;
            }, &ctx, 0, false, nullptr, &t));
  PfClose(t);                 // the thread keeps its own reference
  PfEventSet(go);
  // done is set by the thread itself, so this shows it went on after the close. It also keeps ctx
  // alive for as long as the thread reads it.
  EXPECT_EQ(0, done->Wait(30000));
  ::usleep(50000);            // let it leave before its events go
  PfClose(go);
  PfClose(done);
}

}  // namespace
