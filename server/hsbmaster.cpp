// hsbmaster.cpp - the hot-standby master, its flat entry functions and
// the administration's temporary masters.
#include "server/hsbmaster.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "foundation/socket.h"
#include "foundation/syserr.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "server/arearun.h"
#include "server/hsbimage.h"
#include "server/hsbproto.h"
#include "server/manager.h"
#include "srvcore/instance.h"

namespace {

// Passed to Attach as the buffer sizes of each connection, temporary masters included.
constexpr uint32_t kSendBuffer = 64 * 1024;
constexpr uint32_t kRecvBuffer = 2048;
constexpr int kSocketKind = kSckKindWait | kSckKindLinger;
// The throughput test reads the clock once per this many lists, so that the sending itself and not
// the clock dominates the measurement.
constexpr uint32_t kListsPerClockLook = 100;

// Null for an area without a run time or without a master; the engine's hooks below rely on that
// to do nothing for such areas.
SrvHsbMaster* MasterOf(SrvInstance* a) {
  return a != nullptr && a->run != nullptr ? a->run->hsbMaster : nullptr;
}

// Whole seconds since startTick, rounded down but at least 1: 2999 ticks give 2, 400 ticks give 1.
uint32_t Seconds(uint32_t startTick) {
  const uint32_t s = (SysTimeTicks() - startTick) / 1000;
  return s < 1 ? 1 : s;
}

}  // namespace

// The entry's message time-out is in minutes and becomes milliseconds here: a setting of 2 waits
// 120000 ms. A non-zero waitMs replaces it.
cSrvMaster::cSrvMaster(SrvAreaEntry* e, uint32_t waitMs)
    : cSrvMsBase(e), waitMs_(waitMs ? waitMs : e->hsbMessageTimeout * 60000) {}

// Only closes the connection. The stop message is not sent from here; an owner that wants a proper
// end calls Stop first.
cSrvMaster::~cSrvMaster() { Disconnect(); }

uint32_t cSrvMaster::Conn() const { return sock != nullptr ? sock->ConnectionNo() : 0; }

void cSrvMaster::Log(uint32_t key, int32_t arg1, int32_t arg2, const char* text) {
  HsbLog(LogPath(), Conn(), kHsbSideMaster, key, arg1, arg2, text);
}

// After false the master is already disconnected: the socket is deleted and the state is
// Disconnected. Callers therefore must not touch the connection again; they chain further
// exchanges with && or test the state before going on.
bool cSrvMaster::Check(int rc) {
  if (rc == 0) return true;
  HsbLogTransfer(LogPath(), Conn(), kHsbSideMaster, rc);
  lastStatus = 1;
  lastError = rc;
  Disconnect();
  return false;
}

// Leaves the state at Disconnected on every failure, so the later steps of a cycle do nothing and
// the next cycle starts here again. An entry without an address or an area name has no partner and
// is not an error.
void cSrvMaster::Connect() {
  if (state.load() != kHsbStateDisconnected || !entry->hsbAddress[0] || !entry->name[0]) return;
  char host[kSrvHsbAddressSize];
  uint16_t port = 0;
  int rc = HsbParseAddress(entry->hsbAddress, host, sizeof host, &port);
  cSckConnect c(kSocketKind, entry->hsbConnectionTimeout * 1000);
  // A bad address skips the connect but shares its error path, so lastError holds whichever code
  // came first.
  if (rc == 0) rc = c.Connect(host, port);
  if (rc != 0) {
    lastError = rc;
    Log(kHsbLogConnectFailed, rc, -1, entry->hsbAddress);
    return;
  }
  auto* s = new (std::nothrow) cSckStd(c);
  if (s == nullptr || Attach(s, kSendBuffer, kRecvBuffer, 0, waitMs_) != 0) {
    lastError = -kSysErrNoMemory;
    HsbLog(LogPath(), s != nullptr ? s->ConnectionNo() : 0, kHsbSideMaster, kHsbLogNoMemory);
    // The socket is not yet in sock, so Disconnect would not find it; it has to be freed here.
    // Deleting null is harmless when the allocation was what failed.
    delete s;
    return;
  }
  {
    // Bytes may read the pointer from another thread at this moment.
    std::lock_guard<std::mutex> g(mu);
    sock = s;
  }
  Log(kHsbLogConnectTo, -1, -1, entry->hsbAddress);
  state = kHsbStateConnected;
}

// Success is the Hello state alone. A loopback or a different release leaves the state at
// Connected with the socket open; the login that follows is then skipped, and the caller or the
// destructor closes the connection.
void cSrvMaster::Hello() {
  if (state.load() != kHsbStateConnected) return;
  if (!Check(HsbSendHello(Sender()))) return;
  if (!Check(HsbRecvHelloReply(Receiver(), &partnerRelease, &partnerId))) return;
  // The partner answered with this server's own instance number, so the address leads back to this
  // server.
  if (partnerId == HsbInstanceId()) {
    Log(kHsbLogLoopback);
    return;
  }
  if (partnerRelease != kHsbRelease) {
    Log(kHsbLogRelease, kHsbRelease, partnerRelease);
    return;
  }
  state = kHsbStateHello;
}

// Does not move the state, since an accepted login can still lead to streaming, a wait or a full
// copy; Cycle decides which. On true, partnerHeader and partnerState are fresh from the reply.
bool cSrvMaster::Login(uint32_t* status) {
  *status = 1;
  if (!Check(HsbSendLogin(Sender(), entry->name, uint8_t(entry->hsbMode)))) return false;
  if (!Check(HsbRecvLoginReply(Receiver(), status, &partnerHeader, &partnerState))) return false;
  lastStatus = *status;
  return true;
}

// Sends the whole area and, when the partner confirms it, goes straight on to activation. The
// outcome is the state: Streaming after success, Copy when a side refused or the image was bad,
// Disconnected after a transfer error.
void cSrvMaster::FullCopy(int atOpen) {
  if (area == nullptr) return;
  state = kHsbStateCopy;
  copying = 1;
  // No path below returns early: the matching end must run with the same atOpen, or the area would
  // stay read-only.
  SrvInstReadOnlyBegin(area, atOpen);
  HsbImage img;
  HsbImageInit(&img);
  int rc = HsbImageOpenArea(&img, area, kHsbImageAll | kHsbImageWorker);
  if (rc != 0) {
    Log(kHsbLogSyncFailed, rc);
  } else if (Check(HsbSendPrepareCopy(Sender(), img.header))) {
    uint32_t status = 1;
    // A refusal ends the attempt with the state still at Copy. After a transfer error the state is
    // Disconnected, which keeps the sending branch below from running on a deleted socket.
    if (Check(HsbRecvStatus(Receiver(), &status)) && status != kHsbPrepareOk) {
      lastStatus = status;
      Log(kHsbLogSyncFailed, int32_t(status));
    } else if (state.load() == kHsbStateCopy) {
      Log(kHsbLogSyncStarted);
      const uint32_t start = SysTimeTicks();
      cMsgExcSend& s = Sender();
      s.BeginMsg(kHsbMsgCopy);
      uint32_t result = kHsbResultOk;
      // Segment 1 is the header and went ahead with the prepare message, so a size of 5 sends
      // segments 2, 3, 4 and 5. A send error ends the loop early and comes back from EndMsg.
      for (uint32_t seg = 2; seg <= img.header.size && s.Error() == 0; ++seg) {
        const uint8_t* image = HsbImageGetSegment(&img, seg);
        if (image == nullptr) {
          result = kHsbResultReadFault;
          Log(kHsbLogReadFault);
          break;
        }
        if (HsbSegmentImageLen(seg, image) == 0) {
          result = kHsbResultDamaged;
          Log(kHsbLogDamaged);
          break;
        }
        HsbPutSegment(s, seg, image);
      }
      // Closes the message even after a read fault or a damaged segment, so that the partner
      // learns the copy is incomplete and the exchange still ends with its status.
      HsbPutResult(s, result);
      status = 1;
      if (Check(s.EndMsg()) && Check(HsbRecvStatus(Receiver(), &status))) lastStatus = status;
      // All three must hold: the connection survived, the partner accepted the copy, and this side
      // read every segment. An accepting status alone is not enough.
      if (state.load() != kHsbStateCopy || status != kHsbCopyOk || result != kHsbResultOk) {
        Log(kHsbLogSyncFailed, 0);
      } else {
        state = kHsbStateInStep;
        Log(kHsbLogSyncDone, int32_t(Seconds(start)));
      }
    }
  }
  HsbImageClose(&img);
  // Runs before the read-only window ends, so no change can fall between the finished copy and the
  // state in which updates are streamed. It does nothing unless the copy reached InStep.
  Activate();
  copying = 0;
  SrvInstReadOnlyEnd(area, atOpen);
}

// The last step to streaming, reached either from a copy found in step at the open or from a
// finished full copy.
void cSrvMaster::Activate() {
  if (state.load() != kHsbStateInStep) return;
  uint32_t status = 1;
  if (Check(HsbSendActivate(Sender(), SysTimeNow())) && Check(HsbRecvStatus(Receiver(), &status)))
    lastStatus = status;
  if (status != kHsbActivateOk) {
    Log(kHsbLogOpenFailed, int32_t(status));
    // A refusal takes back InStep, and Cycle then closes the connection. A state of Disconnected
    // must stay, because the socket is already gone.
    if (state.load() != kHsbStateDisconnected) state = kHsbStateCopy;
    return;
  }
  Log(kHsbLogOpened);
  // Makes the first update after each activation carry the time.
  lastTimeSent = 0;
  if (area != nullptr && area->eng != nullptr) {
    // Only adds flags, from the entry's recovery and synchronisation settings. They stay in the
    // header until HsbClearHeaderFlags or other code removes them.
    cSysMutexGuard h(area->eng->muHeader);
    area->eng->hdr.flags |= HsbMasterFlags(*entry);
  }
  state = kHsbStateStreaming;
}

// Any status in the reply counts as stopped. The socket stays open, so callers follow with
// Disconnect; after a transfer error Check has done that already and the second call returns at
// once.
void cSrvMaster::Stop() {
  if (sock == nullptr) return;
  Log(kHsbLogClosed);
  uint32_t status = 0;
  if (Check(HsbSendStop(Sender())) && Check(HsbRecvStatus(Receiver(), &status)))
    state = kHsbStateStopped;
}

// May be called in any state and more than once. Losing the connection while streaming or during
// an update is logged as lost; after Stop the state is Stopped, so the same call logs a plain
// disconnect. Logging comes before the pointer is cleared because the connection number is read
// from the socket.
void cSrvMaster::Disconnect() {
  const int st = state.load();
  if (st == kHsbStateDisconnected && sock == nullptr) return;
  if (st == kHsbStateStreaming || st == kHsbStateUpdate)
    Log(kHsbLogLost, -1, -1, entry->hsbAddress);
  else if (st != kHsbStateDisconnected)
    Log(kHsbLogDisconnect, -1, -1, entry->hsbAddress);
  // The pointer is taken out under the mutex and the socket deleted after it. Bytes uses the
  // socket only while holding the mutex, so it sees either a live socket or null.
  cSckStd* s;
  {
    std::lock_guard<std::mutex> g(mu);
    s = sock;
    sock = nullptr;
  }
  delete s;
  state = kHsbStateDisconnected;
}

// Runs the steps in order, each held back by the state the one before it left. For a master that
// is already streaming all of them fall through and nothing is sent. Returns 0 only while
// suspended; 1 means the cycle ran, not that it succeeded.
int cSrvMaster::Cycle(int atOpen) {
  if (suspended) return 0;
  Connect();
  Hello();
  // Goes round again only when the wait below sets the state back to Hello; the other outcomes
  // leave the loop through the state or a break.
  for (int i = 0; state.load() == kHsbStateHello; ++i) {
    uint32_t status = 1;
    if (!Login(&status)) break;
    if (status == kHsbLoginOk) {
      state = kHsbStateLoggedIn;
      if (partnerHeader.flags & kAreaFlagSyncOff) {
        state = kHsbStateCopy;   // the partner's copy is left alone
      } else if (!atOpen) {
        // Outside the area's open the headers are not compared: a reconnect while the area is in
        // use always copies in full.
        FullCopy(atOpen);
      } else if (HsbInStep(header, partnerHeader) && partnerState == kSrvAreaClosed) {
        Log(kHsbLogInStep);
        state = kHsbStateInStep;
      } else if (partnerState != kSrvAreaClosed && i < kHsbOpenLoginRetries) {
        // With 30 retries, i from 0 to 29 waits a second and logs in again; when i is 30 the
        // partner's copy is still open and a full copy is tried. An area's open can thus be held
        // up for about 30 seconds here.
        SysSleep(1000);
        state = kHsbStateHello;
      } else {
        FullCopy(atOpen);
      }
    } else if (status == kHsbLoginNoFile || status == kHsbLoginBadHeader) {
      // The partner knows the area but has no usable copy, so there is nothing to compare.
      FullCopy(atOpen);
    } else {
      // Refusals that a copy cannot cure. The state stays at Hello, so activation is skipped and
      // the connection closed below.
      if (status == kHsbLoginReadOnly) Log(kHsbLogReadOnly);
      else if (status == kHsbLoginNoAddress) Log(kHsbLogNoAddress);
      else if (status == kHsbLoginSameMode) Log(kHsbLogModeMismatch);
      else if (status == kHsbLoginUnknownArea) Log(kHsbLogUnknownArea);
      break;
    }
  }
  Activate();
  // A connection is kept between cycles only while streaming; anything less starts over from
  // Connect.
  if (state.load() != kHsbStateStreaming) Disconnect();
  return 1;
}

void cSrvMaster::Suspend(int on) {
  // An update runs under this same mutex from Begin to End, so the state cannot be Update here and
  // testing for Streaming is enough. Without an engine area there is no checkpoint to keep out.
  cSysMutexGuard k(area != nullptr && area->eng != nullptr ? area->eng->muCheckpoint
                                                           : kSysNullHandle);
  if (on && !suspended) {
    // Stop comes first so that the partner hears of a proper end instead of a lost connection.
    if (state.load() == kHsbStateStreaming) {
      Stop();
      Disconnect();
    }
    suspended = true;
  } else if (!on && suspended) {
    if (state.load() == kHsbStateDisconnected && area != nullptr && area->run != nullptr)
      area->run->hsbCycleRan = 0;   // the next second retries
    suspended = false;
  }
}

// Opens the one message that carries a whole checkpoint. SendHeader, SendSegment and SendFileEntry
// add lists to it and End closes it; outside the Update state they do nothing, so a 0 from here
// makes the rest of the sequence harmless.
int cSrvMaster::Begin() {
  if (state.load() != kHsbStateStreaming) return 0;
  Sender().BeginMsg(kHsbMsgUpdate);
  updateFailed = false;
  state = kHsbStateUpdate;
  return 1;
}

// Sends the copy that SetHeader took, so SetHeader must have run for this checkpoint first.
void cSrvMaster::SendHeader() {
  if (state.load() != kHsbStateUpdate) return;
  uint64_t now = 0;
  // The header's stamp, not the clock, is measured against the last time sent: 60 * 60 * 10000000
  // is 36000000000 units of 100 ns, one hour. When the time is not due, now goes out as 0.
  if (lastTimeSent == 0 || header.stamp >= lastTimeSent + kHsbTimeItemEvery) {
    now = SysTimeNow();
    lastTimeSent = now;
  }
  HsbPutCounts(Sender(), area != nullptr ? area->eng->ckptSegments : header.size, now);
  HsbPutHeader(Sender(), header);
}

// Once a segment has failed, later segments and file entries are dropped too, as the partner will
// not keep the update.
void cSrvMaster::SendSegment(uint32_t seg, const uint8_t* image) {
  if (state.load() != kHsbStateUpdate || updateFailed) return;
  // A committed segment that cannot go out fails the whole update: a copy
  // without it must never count as current.
  if (image == nullptr || HsbSegmentImageLen(seg, image) == 0) {
    updateFailed = true;
    return;
  }
  HsbPutSegment(Sender(), seg, image);
}

void cSrvMaster::SendFileEntry(uint16_t file, uint32_t root, int32_t runNo, int32_t negCount,
                               uint8_t mode) {
  if (state.load() != kHsbStateUpdate || updateFailed) return;
  // The signed counters travel as their 32-bit patterns: a runNo of -1 goes out as 4294967295.
  HsbFileEntry e{file, root, uint32_t(runNo), uint32_t(negCount), mode};
  HsbPutFileEntry(Sender(), e);
}

// The put calls before this ignore their results; an error among them is noticed here, from
// EndMsg.
void cSrvMaster::End() {
  if (state.load() != kHsbStateUpdate) return;
  // Without the closing list 1 the standby rolls the update back.
  if (!updateFailed) HsbPutResult(Sender(), 0);
  const int rc = Sender().EndMsg();
  state = kHsbStateStreaming;
  if (!Check(rc)) return;
  uint32_t status = 1;
  if (!Check(HsbRecvStatus(Receiver(), &status))) return;
  lastStatus = status;
  // Both sides must agree: a good status does not help when this side dropped a segment.
  if (status == kHsbUpdateOk && !updateFailed) return;
  // Logs the partner's own status, or the rolled-back code when the partner reported success but
  // this side had failed the update.
  Log(kHsbLogUpdateFailed, int32_t(status != kHsbUpdateOk ? status : kHsbUpdateRolledBack));
  // The partner's copy has now missed a checkpoint, so streaming must not go on. Cycle has to log
  // in again and bring the copy up to date.
  Stop();
  Disconnect();
}

// Counts the present connection only and falls back to 0 when it closes.
uint64_t cSrvMaster::Bytes() {
  std::lock_guard<std::mutex> g(mu);
  return sock != nullptr ? sock->BytesReceived() + sock->BytesSent() : 0;
}

// Takes a copy so that the in-step test and SendHeader can work on one unchanging header without
// holding the header mutex during network traffic.
void cSrvMaster::SetHeader() {
  if (area == nullptr || area->eng == nullptr) return;
  cSysMutexGuard h(area->eng->muHeader);
  header = area->eng->hdr;
}

// ---- flat entry functions ----

SrvHsbMaster* HsbMasterCreate(SrvAreaEntry* e) {
  return e != nullptr ? new (std::nothrow) SrvHsbMaster(e) : nullptr;
}
void HsbMasterSetArea(SrvHsbMaster* m, SrvInstance* a) {
  if (m) m->area = a;
}
void HsbMasterDestroy(SrvHsbMaster* m) {
  if (!m) return;
  // Only a streaming partner has an open copy to be told about; in other states closing the
  // connection is enough.
  if (m->state.load() == kHsbStateStreaming) m->Stop();
  m->Disconnect();
  delete m;
}
void HsbMasterSetHeader(SrvHsbMaster* m) {
  if (m) m->SetHeader();
}
void HsbMasterSuspend(SrvHsbMaster* m, int on) {
  if (m) m->Suspend(on);
}
int HsbMasterCycle(SrvHsbMaster* m, int atOpen) { return m ? m->Cycle(atOpen) : 1; }
// Any state but Disconnected counts, including Stopped.
int HsbMasterConnected(SrvHsbMaster* m) { return m && m->state.load() != 0 ? 1 : 0; }
// Also 0 while an update is being built, since the state is then Update.
int HsbMasterStreaming(SrvHsbMaster* m) {
  return m && m->state.load() == kHsbStateStreaming ? 1 : 0;
}
uint64_t HsbMasterBytes(SrvHsbMaster* m) { return m ? m->Bytes() : 0; }
uint32_t HsbMasterState(SrvHsbMaster* m) { return m ? uint32_t(m->state.load()) : 0; }

// ---- administration ----

namespace {

// The state code of a header's side for the kind bytes: the first that applies.
uint32_t StateCode(const SrvAreaHeader& h) {
  // The order is the rule: flags with both 0x2 and 0x1 set give 1, and an open area gives 6 only
  // when none of the earlier flags is set.
  const uint32_t f = h.flags;
  if (f & 0x2) return 1;
  if (f & 0x1) return 5;
  if (f & kAreaFlagMemory) return 4;
  if (f & kAreaFlagStamp) return 3;
  if (f & kAreaFlagOpen) return 6;
  return 2;
}

// Takes the place of a header that could not be read, so that HsbPairCompute can handle that side
// like any other; its stamp is 0.
SrvAreaHeader Unreadable() {
  SrvAreaHeader h{};
  h.flags = kHsbKindUnreadable;
  return h;
}

bool HasPartner(const SrvAreaEntry& e) { return e.hsbAddress[0] != 0 && e.name[0] != 0; }

// 1 the area is open (its in-memory header counts).
bool IsOpen(const SrvAreaEntry& e) {
  const uint8_t st = e.state.load();
  return e.area != nullptr && e.area->eng != nullptr &&
         (st == kSrvAreaOpen || st == kSrvAreaCopyOpen);
}

}  // namespace

// Works on the two headers alone, without file or network access. The bits it sets in the status
// bytes are also the sub codes ControlHook acts on.
void HsbPairCompute(const SrvAreaEntry& e, const SrvAreaHeader& local,
                    const SrvAreaHeader* remote, SrvHsbPair* out) {
  *out = SrvHsbPair{};
  uint8_t* s = out->status;
  const uint32_t L = local.flags;
  const SrvAreaHeader r = remote ? *remote : SrvAreaHeader{};
  const uint32_t R = r.flags;
  bool current = false, foundCurrent = false;
  if ((L & kAreaKindMask) == 0) {
    // Without a partner nothing can be newer, so only the local flags can still take away the
    // right to open.
    current = remote ? HsbLocalIsCurrent(local, r, e.hsbMode) != 0 : true;
    if ((R & kAreaFlagStamp) || (L & kAreaFlagMemory)) current = false;
    // Kept apart from current, which the locks below may clear: a copy that may not be opened can
    // still be the newer of the two, and the kind bytes need that answer.
    foundCurrent = current;
    // The header still says open, so the area was not closed properly, and recovery without the
    // administrator's consent is ruled out.
    if (current && (L & kAreaFlagOpen) && (L & kAreaFlagNoRecover)) {
      s[0] |= 0x40;
      current = false;
    } else if (current && (L & kAreaFlagLocked)) {
      s[1] |= 0x01;
      current = false;
    }
    if (current) s[2] |= kSrvHsbMayOpen;
  }
  const uint64_t ls = HsbEffectiveStamp(local), rs = remote ? HsbEffectiveStamp(r) : 0;
  // The pair is in step when the local stamp is exactly one ahead, such as 101 against 100.
  // UINT64_MAX is excluded because adding 1 wraps to 0 and would match a local stamp of 0. The
  // 0x04 set here is what HsbHandOver requires.
  if (remote && (L & kAreaKindMask) == 0 && (R & kAreaKindMask) == 0 &&
      !((L | R) & (kAreaFlagStamp | kAreaFlagMemory)) && r.stamp != UINT64_MAX &&
      local.stamp == r.stamp + 1) {
    s[0] |= e.hsbMode == 0 ? 0x20 : 0x10;
    s[1] |= 0x04;
  }
  if (L & kAreaFlagSyncOff) s[1] |= 0x02;
  if (L & kAreaFlagStamp) s[0] |= 0x04;
  s[0] |= e.standbyLock.load() ? 0x02 : 0x01;
  if (remote) {
    // The two sides get opposite role bits: with mode 0 the local side has 0x20 and the remote
    // side 0x40, otherwise the reverse.
    s[1] |= 0x10;
    out->localKind |= e.hsbMode == 0 ? 0x20 : 0x40;
    out->remoteKind |= e.hsbMode == 0 ? 0x40 : 0x20;
  }
  // Which side lies behind is a matter of the pair: without a partner the
  // refusal of an open follows the local state code alone.
  if (remote && (foundCurrent || (L & kAreaFlagStamp)))
    out->remoteKind |= 0x10;
  else if (remote)
    out->localKind |= 0x10;
  // The codes 1 to 6 fit below the 0x10 and role bits already set.
  out->localKind |= StateCode(local);
  if (remote) out->remoteKind |= StateCode(r);
  out->localStamp = ls;
  out->remoteStamp = rs;
}

namespace {

void PairStatusOf(SrvAreaEntry* e, SrvHsbPair* out) {
  SrvAreaHeader local{};
  if (HsbReadHeader(*e, &local) != kHsbLoginOk) local = Unreadable();
  if (!HasPartner(*e)) {
    HsbPairCompute(*e, local, nullptr, out);
    return;
  }
  // Stays unreadable if the connect, the hello or the login fails, so an unreachable partner still
  // gives a complete answer.
  SrvAreaHeader remote = Unreadable();
  {
    // Every exchange is bounded by the connection time-out: the caller
    // holds the area-table mutex.
    cSrvMaster m(e, e->hsbConnectionTimeout * 1000);
    m.Connect();
    m.Hello();
    uint32_t status = 1;
    if (m.state.load() == kHsbStateHello && m.Login(&status) && status == kHsbLoginOk)
      remote = m.partnerHeader;
  }
  HsbPairCompute(*e, local, &remote, out);
}

void PairStatusHook(SrvAreaEntry* e, SrvHsbPair* out) { PairStatusOf(e, out); }

// Opens file 1 of the closed area alone, in write mode with its header.
int OpenHeaderForWrite(SrvAreaEntry* e, HsbImage* img) {
  SrvAreaHeader h{};
  // Never create a file 1 that is not there.
  const uint32_t st = HsbReadHeader(*e, &h);
  if (st == kHsbLoginNoFile) return -kSysErrFileNotFound;
  if (st != kHsbLoginOk) return -kHsbErrBadHeader;
  // The caller closes img on every path, including after an error from here.
  return HsbImageOpenEntry(img, *e, kHsbImageWrite, nullptr);
}

}  // namespace

// The flat form of the pair record; all six outputs are written, so none may be null.
void HsbPairStatus(SrvAreaEntry* e, uint8_t status[4], uint32_t* localKind,
                   uint32_t* remoteKind, uint64_t* localStamp, uint64_t* remoteStamp) {
  SrvHsbPair p;
  PairStatusOf(e, &p);
  std::memcpy(status, p.status, 4);
  *localKind = p.localKind;
  *remoteKind = p.remoteKind;
  *localStamp = p.localStamp;
  *remoteStamp = p.remoteStamp;
}

int HsbClearHeaderFlags(SrvAreaEntry* e, uint32_t bits) {
  // Other bits are dropped silently, so a caller cannot clear the open mark or the kind through
  // here.
  bits &= kAreaFlagLocked | kAreaFlagNoRecover | kAreaFlagSyncOff;
  if (IsOpen(*e)) {
    cSysMutexGuard h(e->area->eng->muHeader);
    // For an open area only the header in memory changes here; the file is left to the engine.
    e->area->eng->hdr.flags &= ~bits;
    return 0;
  }
  HsbImage img;
  HsbImageInit(&img);
  int rc = OpenHeaderForWrite(e, &img);
  if (rc == 0) {
    img.header.flags &= ~bits;
    rc = HsbImageWriteHeader(&img, nullptr);
  }
  const int crc = HsbImageClose(&img);
  // The first error wins; a failed close is reported only when the write went well.
  return rc != 0 ? rc : crc;
}

int HsbHandOver(SrvAreaEntry* e) {
  SrvHsbPair p;
  PairStatusOf(e, &p);
  if (!(p.status[1] & 0x04) || e->state.load() != kSrvAreaClosed) return -1;
  HsbImage img;
  HsbImageInit(&img);
  int rc = OpenHeaderForWrite(e, &img);
  if (rc == 0) {
    // Example: local 101 and partner 100 are in step. Lowering to 99 makes the partner the newer
    // side, and it is then exactly one ahead, so the pair is in step the other way round.
    img.header.stamp -= 2;
    rc = HsbImageWriteHeader(&img, nullptr);
  }
  const int crc = HsbImageClose(&img);
  return rc != 0 ? rc : crc;
}

// Needs only a connection: the lists go out with no hello or login before them.
int HsbThroughputTest(SrvAreaEntry* e, uint32_t* kbs) {
  *kbs = 0;
  cSrvMaster m(e);
  m.Connect();
  if (m.state.load() != kHsbStateConnected) return m.lastError ? m.lastError : -kSysErrGeneric;
  cMsgExcSend& s = m.Sender();
  const uint64_t sentBefore = m.sock->BytesSent();
  const uint64_t start = SysTimeNow();
  uint64_t elapsedUs = 0;
  s.BeginMsg(kHsbMsgThroughput);
  for (uint32_t n = 1; s.Error() == 0; ++n) {
    HsbPutThroughput(s);
    if (n % kListsPerClockLook == 0) {
      // SysTimeNow counts 100 ns units, so dividing by 10 gives microseconds.
      elapsedUs = (SysTimeNow() - start) / 10;
      if (elapsedUs >= kHsbThroughputUs) break;
    }
  }
  int rc = s.EndMsg();
  // Measured again after EndMsg so that the time for the end of the message counts too. The
  // minimum of 1 keeps the division below from failing. Example: 104857600 bytes in 10000000
  // microseconds are 10485760 bytes per second, so 10240 KB.
  elapsedUs = std::max<uint64_t>(1, (SysTimeNow() - start) / 10);
  const uint64_t bytes = m.sock != nullptr ? m.sock->BytesSent() - sentBefore : 0;
  *kbs = uint32_t(bytes * 1000000ull / elapsedUs / 1024);
  m.Disconnect();
  return rc;
}

// ---- the hook tables ----

namespace {

int BusyHook(SrvHsbMaster* m) { return m && m->copying.load() ? 1 : 0; }

int32_t ControlHook(SrvAreaEntry* e, uint32_t sub, uint32_t* kbs) {
  // Each code is a status bit from HsbPairCompute with the bytes read low byte first: 0x40 in the
  // first byte is 64, and in the second byte 0x01 is 256, 0x02 is 512 and 0x10 is 4096. Codes 16
  // and 32 are the two directions of a hand-over. An unknown code does nothing and returns 0.
  switch (sub) {
    case 16:
    case 32: return HsbHandOver(e);
    case 64: return HsbClearHeaderFlags(e, kAreaFlagNoRecover);
    case 256: return HsbClearHeaderFlags(e, kAreaFlagLocked);
    case 512: return HsbClearHeaderFlags(e, kAreaFlagSyncOff);
    case 4096: return HsbThroughputTest(e, kbs);
    default: return 0;
  }
}

// The engine knows only its area. These wrappers look up the master on each call, so an area
// without one costs a null test and reports 0.
void EngSetHeader(SrvInstance* a) { HsbMasterSetHeader(MasterOf(a)); }
void EngSuspend(SrvInstance* a, int on) { HsbMasterSuspend(MasterOf(a), on); }
int EngStreaming(SrvInstance* a) { return HsbMasterStreaming(MasterOf(a)); }
int EngBegin(SrvInstance* a) {
  SrvHsbMaster* m = MasterOf(a);
  return m ? m->Begin() : 0;
}
void EngSendHeader(SrvInstance* a) {
  if (SrvHsbMaster* m = MasterOf(a)) m->SendHeader();
}
void EngSendSegment(SrvInstance* a, uint32_t seg, const uint8_t* image) {
  if (SrvHsbMaster* m = MasterOf(a)) m->SendSegment(seg, image);
}
void EngSendFileEntry(SrvInstance* a, uint16_t file, uint32_t root, int32_t runNo,
                      int32_t negCount, uint8_t mode) {
  if (SrvHsbMaster* m = MasterOf(a)) m->SendFileEntry(file, root, runNo, negCount, mode);
}
void EngEnd(SrvInstance* a) {
  if (SrvHsbMaster* m = MasterOf(a)) m->End();
}

}  // namespace

void HsbMasterInstall() {
  // Value-initialised, so a hook not set below is null.
  SrvAreaHsbHooks area{};
  area.create = HsbMasterCreate;
  area.setArea = HsbMasterSetArea;
  area.destroy = HsbMasterDestroy;
  area.cycle = HsbMasterCycle;
  area.streaming = HsbMasterStreaming;
  area.busy = BusyHook;
  area.bytes = HsbMasterBytes;
  area.state = HsbMasterState;
  SrvAreaSetHsbHooks(&area);

  EngHsbHooks eng{};
  eng.setHeader = EngSetHeader;
  eng.suspend = EngSuspend;
  eng.streaming = EngStreaming;
  eng.begin = EngBegin;
  eng.sendHeader = EngSendHeader;
  eng.sendSegment = EngSendSegment;
  eng.sendFileEntry = EngSendFileEntry;
  eng.end = EngEnd;
  EngSetHsbHooks(&eng);

  // Static, so the table outlives this call.
  static const SrvMgrHsbHooks mgr{PairStatusHook, ControlHook};
  SrvMgrSetHsbHooks(&mgr);
}
