// hsbstandby.cpp - the standby listener and its served master connections.
// Owns: the one listener of the server, the served connections, their
// image set (full copy) and "<standby>" session (updates).
//
// States of a served connection: 0 ended, 1 connected, 3 logged in,
// 5 stopped, 6 copy open (updates accepted). Only the connection's own
// thread changes them.
//
// Invariants
// 1. A connection touches an area entry only under the area-table mutex,
//    found again by its name each time (the entry may have been changed or
//    removed since the login), except the open copy's own entry, which
//    cannot go while the copy is open.
// 2. An update is one transaction of the "<standby>" session: its images
//    become the session's private copies, published together by one
//    commit under the copy's checkpoint mutex, and its file-table entries
//    are written right after that commit under the same mutex, so a
//    checkpoint of the copy sees all of an update or none of it. The
//    reply 0 goes out only after the commit.
// 3. A full copy keeps kind 1 in the copy's header until every segment is
//    on disk and the master reported success; only then is the header
//    written with its final flag word.
#include "server/hsbstandby.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "foundation/appsocksvc.h"
#include "foundation/lists.h"
#include "foundation/msgexc.h"
#include "foundation/syserr.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "platform/pf_socket.h"
#include "server/arearun.h"
#include "server/config.h"
#include "server/hsbimage.h"
#include "server/hsbproto.h"
#include "server/manager.h"
#include "server/sessions.h"
#include "srvcore/abort.h"
#include "srvcore/areaentry.h"
#include "srvcore/instance.h"

namespace {

constexpr int kStateEnded = 0;
constexpr int kStateConnected = 1;
constexpr int kStateLoggedIn = 3;
constexpr int kStateStopped = 5;
constexpr int kStateCopyOpen = 6;
constexpr uint32_t kActivatePollMs = 20;
constexpr int kPartnerAddrs = 16;
constexpr size_t kPeerText = 64;
// Errors of an update that the message itself does not show.
constexpr int kUpdateNoEnd = -1;       // ended without list 1
constexpr int kUpdateNoHeader = -2;    // no header list
constexpr int kUpdateBadValue = -3;    // a value outside what the copy allows
constexpr int kUpdateGrowth = -4;      // the copy could not grow

std::atomic<tHsbSetClock> gSetClock{nullptr};
std::atomic<uint32_t> gWaitStepMs{1000};
uint16_t gListenPort = kHsbPort;
uint32_t gListenAddr = 0;

// Sets the clock when TimeSync asks for it; a refusal is logged with the
// difference and changes nothing else.
void SyncClock(const char* log, uint32_t conn, uint64_t masterTime) {
  if (gSrvSettings.timeSync.load() == 0 || masterTime == 0) return;
  const uint64_t before = SysTimeNow();
  tHsbSetClock set = gSetClock.load();
  const int rc = set != nullptr ? set(masterTime) : SysTimeSetSystem(masterTime);
  if (rc >= 0) return;
  const int64_t diff = (int64_t(masterTime) - int64_t(before)) / 10000000;
  const int32_t secs = int32_t(std::clamp<int64_t>(diff, INT32_MIN, INT32_MAX));
  HsbLog(log, conn, kHsbSideStandby, kHsbLogClockRefused, secs);
}

}  // namespace

// One received file-table entry of an update, kept until the commit.
class cSrvMsTree : public cListElm {
 public:
  explicit cSrvMsTree(const HsbFileEntry& e) : entry(e) {}
  ~cSrvMsTree() override = default;
  HsbFileEntry entry;
};

class cSrvSlaveInst : public cSysAppSckSvc, public cSrvMsBase {
 public:
  cSrvSlaveInst() { HsbImageInit(&image_); }
  ~cSrvSlaveInst() override;

  void Stop() override;
  // From another thread (HsbStandbyClose): the socket is shut down.
  void Close();
  uint64_t Bytes() const { return bytes_.load(); }

 protected:
  void Serve() override;

 private:
  static uint32_t LoopProc(void* arg);
  void Loop();
  void Hello();
  void Login();
  void PrepareCopy();
  void Copy();
  void Activate();
  bool Update();
  void StopMsg();
  void EndConnection();
  bool OpenSession(SrvInstance* a);
  void CloseSession();
  // The entry of the login, found again by name; area-table mutex held.
  SrvAreaEntry* Entry() const;
  bool PeerIsPartner(const char* hsbAddress) const;
  // The update's header step: the growth at once, the header's values
  // with the commit.
  int GrowTo(uint32_t segments);
  void TakeHeader(const SrvAreaHeader& master);
  void NoteBytes();
  uint32_t Conn() const;

  cSckStd* Sock() const { return cSysAppSckSvc::Socket(); }
  cMsgExcRecv& In() { return Receiver(); }
  cMsgExcSend& Out() { return Sender(); }

  HsbImage image_;
  SrvSession* session_ = nullptr;
  char peer_[kPeerText] = {};
  uint32_t peerAddr_ = 0;
  uint32_t masterSegments_ = 0;
  char name_[kHsbAreaNameMax] = {};
  char partner_[kSrvHsbAddressSize] = {};   // the entry's HsbAddress, for the log
  bool admitted_ = false;                   // the login found the copy (0, 4, 5)
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  cList trees_;
  uint8_t seg_[kSegSize] = {};
};

class cSrvSlaveMain : public cSysAppSckSvcMgr {
 public:
  ~cSrvSlaveMain() override = default;

 protected:
  cSysAppSckSvc* CreateService() override { return new (std::nothrow) cSrvSlaveInst; }
};

namespace {

std::atomic<cSrvSlaveMain*> gMain{nullptr};

}  // namespace

// ---- a served connection ----

cSrvSlaveInst::~cSrvSlaveInst() {
  HsbImageClose(&image_);
  trees_.DeleteAll();
}

void cSrvSlaveInst::Stop() {
  stop_ = true;
  cSysAppSckSvc::Stop();
}

void cSrvSlaveInst::Close() {
  stop_ = true;
  if (cSckStd* s = Sock()) s->Close();
}

uint32_t cSrvSlaveInst::Conn() const {
  cSckStd* s = Sock();
  return s != nullptr ? s->ConnectionNo() : 0;
}

void cSrvSlaveInst::NoteBytes() {
  if (cSckStd* s = Sock()) bytes_.store(s->BytesReceived() + s->BytesSent());
}

void cSrvSlaveInst::Serve() {
  // Under a top frame of its own: whatever unwinds the loop, the end of
  // the connection below still closes the session.
  SrvThreadTop(LoopProc, this);
  EndConnection();
}

uint32_t cSrvSlaveInst::LoopProc(void* arg) {
  static_cast<cSrvSlaveInst*>(arg)->Loop();
  return 0;
}

void cSrvSlaveInst::Loop() {
  cSckStd* sock = Sock();
  if (sock == nullptr ||
      Attach(sock, kHsbStandbySendBuffer, kHsbStandbyRecvBuffer, 0, kHsbLoginWaitMs) != 0)
    return;
  state = kStateConnected;
  uint16_t port = 0;
  if (sock->GetPeerAddr(peer_, sizeof peer_, &port) != 0 || PfSckParseDotted(peer_, &peerAddr_) != 0)
    peerAddr_ = 0;
  while (!stop_.load()) {
    uint32_t id = 0;
    const int rc = In().BeginMsg(&id);
    if (rc < 0) {
      // A peer that closed between two messages is no fault of the
      // transfer: the end of the connection logs how it ended.
      if (rc != -kSysErrSckReceive) HsbLogTransfer(LogPath(), Conn(), kHsbSideStandby, rc);
      break;
    }
    bool keep = true;
    switch (id) {
      case kHsbMsgHello: Hello(); break;
      case kHsbMsgLogin: Login(); break;
      case kHsbMsgPrepareCopy: PrepareCopy(); break;
      case kHsbMsgCopy: Copy(); break;
      case kHsbMsgActivate: Activate(); break;
      case kHsbMsgUpdate:
        if (state == kStateCopyOpen)
          keep = Update();
        else
          In().EndMsg();
        break;
      case kHsbMsgStop: StopMsg(); break;
      case kHsbMsgThroughput:
      default: In().EndMsg(); break;   // skipped to its end mark
    }
    NoteBytes();
    const int err = In().Error() != 0 ? In().Error() : Out().Error();
    if (err != 0) {
      HsbLogTransfer(LogPath(), Conn(), kHsbSideStandby, err);
      break;
    }
    if (!keep) break;
  }
}

void cSrvSlaveInst::Hello() {
  if (In().EndMsg() != 0) return;
  HsbSendHelloReply(Out(), kHsbRelease, HsbInstanceId());
}

SrvAreaEntry* cSrvSlaveInst::Entry() const {
  return name_[0] != 0 ? HsbFindArea(name_) : nullptr;
}

bool cSrvSlaveInst::PeerIsPartner(const char* hsbAddress) const {
  char host[kSrvHsbAddressSize];
  uint16_t port = 0;
  if (peerAddr_ == 0 || HsbParseAddress(hsbAddress, host, sizeof host, &port) != 0) return false;
  uint32_t addrs[kPartnerAddrs];
  const int n = PfSckResolveAll(host, addrs, kPartnerAddrs);
  for (int i = 0; i < n; ++i)
    if (addrs[i] == peerAddr_) return true;
  return false;
}

void cSrvSlaveInst::Login() {
  char name[kHsbAreaNameMax];
  uint8_t mode = 0;
  if (HsbRecvLogin(In(), name, &mode) != 0) return;
  // The partner's address is resolved without the area-table mutex (a
  // name lookup may take long); the entry is then found again.
  char partner[kSrvHsbAddressSize] = {};
  {
    cSysMutexGuard t(gSrvAreaTable.mutex);
    if (SrvAreaEntry* e = HsbFindArea(name)) std::memcpy(partner, e->hsbAddress, sizeof partner);
  }
  partner[sizeof partner - 1] = 0;
  const bool partnerPeer = PeerIsPartner(partner);
  uint32_t status = kHsbLoginUnknownArea;
  uint32_t entryState = 0;
  SrvAreaHeader header{};
  admitted_ = false;
  {
    cSysMutexGuard t(gSrvAreaTable.mutex);
    SrvAreaEntry* e = HsbFindArea(name);
    if (e != nullptr && e->hsbAddress[0] != 0 &&
        (!partnerPeer || std::strncmp(partner, e->hsbAddress, sizeof partner) != 0)) {
      // Not the configured partner (or the entry changed meanwhile):
      // nothing of the copy is read or written.
      char log[sizeof e->ca[0]];
      std::memcpy(log, e->ca[0], sizeof log);   // the entry's path, whole
      HsbLog(log, Conn(), kHsbSideStandby, kHsbLogForeignPeer, -1, -1, peer_);
      status = kHsbLoginNoAddress;
    } else if (e != nullptr) {
      std::memcpy(name_, name, sizeof name_);
      std::memcpy(partner_, partner, sizeof partner_);
      SetEntry(e);
      HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogConnectFrom, -1, -1, peer_);
      state = kStateLoggedIn;
      Sock()->SetWaitTimeout(std::max<uint32_t>(e->hsbMessageTimeout, 1) * 60000);
      if (e->readOnly)
        status = kHsbLoginReadOnly;
      else if (e->hsbMode == mode)
        status = kHsbLoginSameMode;
      else if (e->hsbAddress[0] == 0)
        status = kHsbLoginNoAddress;
      else
        status = HsbReadHeader(*e, &header);
      admitted_ = status == kHsbLoginOk || status == kHsbLoginNoFile || status == kHsbLoginBadHeader;
      entryState = e->state.load();
    }
  }
  HsbSendLoginReply(Out(), status, &header, entryState);
}

void cSrvSlaveInst::PrepareCopy() {
  SrvAreaHeader master{};
  if (HsbRecvPrepareCopy(In(), &master) != 0) return;
  HsbImageClose(&image_);   // a copy that was prepared and never sent
  uint32_t status = kHsbPrepareCreate;
  if (admitted_) {
    bool closed = false, gone = false;
    for (int waits = 0;; ++waits) {
      {
        cSysMutexGuard t(gSrvAreaTable.mutex);
        SrvAreaEntry* e = Entry();
        gone = e == nullptr;
        closed = !gone && e->state.load() == kSrvAreaClosed;
      }
      if (gone || closed || waits == kHsbPrepareWaits || stop_.load()) break;
      SysSleep(gWaitStepMs.load());
    }
    if (!closed && !gone) status = kHsbPrepareStillOpen;
    int rc = -1;
    if (closed) {
      cSysMutexGuard t(gSrvAreaTable.mutex);
      SrvAreaEntry* e = Entry();
      SrvAreaHeader old{};
      if (e == nullptr || e->state.load() != kSrvAreaClosed) {
        status = e == nullptr ? kHsbPrepareCreate : kHsbPrepareStillOpen;
      } else if (HsbReadHeader(*e, &old) == kHsbLoginOk && (old.flags & kAreaFlagSyncOff)) {
        status = kHsbPrepareSyncOff;
      } else {
        // Opened under the mutex: no open of the area comes between the
        // check and the files, which the set then holds exclusively.
        const SrvAreaHeader h = HsbCopyingHeader(master);
        rc = HsbImageOpenEntry(&image_, *e, kHsbImageAll | kHsbImageWrite | kHsbImageWorker, &h);
        status = rc == 0 ? kHsbPrepareOk : kHsbPrepareCreate;
      }
    }
    // The lengths (and the disk space) outside the mutex: this can take long.
    if (rc == 0 && HsbImageFixSizes(&image_) != 0) {
      HsbImageClose(&image_);
      status = kHsbPrepareSizes;
    }
  }
  HsbSendStatus(Out(), status);
}

void cSrvSlaveInst::Copy() {
  HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogSyncStarted);
  const uint32_t t0 = SysTimeTicks();
  const bool open = (image_.mode & kHsbImageOpen) != 0;
  bool failed = !open;
  bool gotResult = false;
  uint32_t result = kHsbResultOk;
  uint32_t code = 0;
  while (In().NextList(&code) == 0 && code != 0) {
    if (code == kHsbListSegment) {
      uint32_t seg = 0;
      if (HsbGetSegment(In(), &seg, seg_) != 0) break;
      if (failed) continue;   // after a write error nothing more is written
      if (HsbImagePutSegment(&image_, seg, seg_) != 0) {
        failed = true;
        HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogWriteFault);
      }
    } else if (code == kHsbListStatus) {
      result = In().GetU32();
      gotResult = In().Error() == 0;
    }
  }
  const bool connErr = In().Error() != 0;
  bool written = false;
  if (open && gotResult && !connErr && !failed && result == kHsbResultOk) {
    uint32_t flags = 0;
    {
      cSysMutexGuard t(gSrvAreaTable.mutex);
      if (SrvAreaEntry* e = Entry()) {
        flags = HsbCopyFlags(*e);
        written = true;
      }
    }
    if (written) {
      SrvAreaHeader h = image_.header;
      h.flags = flags;
      written = HsbImageWriteHeader(&image_, &h) == 0;
    }
  }
  if (HsbImageClose(&image_) != 0) written = false;
  uint32_t status = kHsbCopyOk;
  if (connErr || !gotResult)
    status = kHsbCopyConnection;
  else if (!written)
    status = kHsbCopyFailed;
  HsbSendStatus(Out(), status);
  if (status != kHsbCopyOk) {
    HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogSyncFailed, int32_t(status));
  } else {
    const uint32_t secs = (SysTimeTicks() - t0) / 1000;
    HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogSyncDone, int32_t(std::max<uint32_t>(secs, 1)));
  }
}

bool cSrvSlaveInst::OpenSession(SrvInstance* a) {
  SrvSession* s = nullptr;
  if (SrvSesOpenStandby(a, &s) != 0) return false;
  {
    cSysMutexGuard u(a->run->muUsers);
    a->run->hsbStandby = this;
  }
  session_ = s;
  area = a;
  return true;
}

void cSrvSlaveInst::CloseSession() {
  if (session_ == nullptr) return;
  SrvInstance* a = area;
  {
    cSysMutexGuard u(a->run->muUsers);
    if (a->run->hsbStandby == this) a->run->hsbStandby = nullptr;
  }
  // The last user leaves: the copy may close and go from here on.
  SrvSesCloseInternal(session_);
  session_ = nullptr;
  area = nullptr;
}

void cSrvSlaveInst::Activate() {
  uint64_t now = 0;
  if (HsbRecvActivate(In(), &now) != 0) return;
  SyncClock(LogPath(), Conn(), now);
  uint32_t status = kHsbActivateFailed;
  if (admitted_ && session_ == nullptr) {
    cSysMutexGuard t(gSrvAreaTable.mutex);
    SrvAreaEntry* e = Entry();
    if (e != nullptr && e->state.load() == kSrvAreaClosed) {
      e->openResult = kSrvOpenOk;
      e->stopRequest = 0;
      e->flags = 0;
      // Keeps the copy from closing as idle before its session attaches.
      e->joinPending = 1;
      e->state = kSrvAreaCopyRequested;
      if (!SrvThreadStart(SrvAreaThread, kSrvAreaThreadStack, e, 0, nullptr)) {
        e->joinPending = 0;
        e->openResult = kSrvOpenNoResources;
        e->state = kSrvAreaClosed;
      } else {
        while (e->state.load() == kSrvAreaCopyRequested) SysSleep(kActivatePollMs);
        const uint8_t st = e->state.load();
        if (st == kSrvAreaCopyOpen && e->area != nullptr && OpenSession(e->area)) {
          state = kStateCopyOpen;
          HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogOpened);
          status = kHsbActivateOk;
        } else {
          // The state tells nothing once the open failed (0): its result does.
          const int32_t why = st == kSrvAreaClosed ? int32_t(e->openResult.load()) : int32_t(st);
          HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogOpenFailed, why);
        }
        e->joinPending = 0;
        if (st == kSrvAreaCopyOpen && e->wake != kSysNullHandle) SysEventSet(e->wake);
      }
    }
  }
  HsbSendStatus(Out(), status);
}

int cSrvSlaveInst::GrowTo(uint32_t segments) {
  EngArea* g = area->eng;
  uint32_t size;
  {
    cSysMutexGuard h(g->muHeader);
    size = g->hdr.size;
  }
  if (segments <= size) return 0;
  if (segments > kHsbSegmentLimit) return kUpdateBadValue;
  // Without the header mutex: the growth writes the header itself. Grown
  // segments are free, so a later rollback leaves nothing behind.
  return SegFreeMgrGrowArea(g->freeMgr, segments - size, 1, 0) ? 0 : kUpdateGrowth;
}

void cSrvSlaveInst::TakeHeader(const SrvAreaHeader& master) {
  EngArea* g = area->eng;
  SrvAreaEntry* e = area->entry;
  cSysMutexGuard h(g->muHeader);
  g->hdr.stamp = HsbCopyStamp(master.stamp);
  g->hdr.charset = master.charset;
  g->hdr.reserved15 = master.reserved15;
  g->hdr.flags = HsbUpdateFlags(g->hdr.flags, *e);
}

bool cSrvSlaveInst::Update() {
  SrvSession* s = session_;
  EngArea* g = area->eng;
  int err = 0;
  bool headerDone = false, gotEnd = false, committed = false;
  SrvAreaHeader master{};
  trees_.DeleteAll();
  try {
    SegBOT(s);
    while (err == 0 && !gotEnd) {
      uint32_t code = 0;
      if (int rc = In().NextList(&code); rc < 0) {
        err = rc;
        break;
      }
      if (code == 0) {
        err = kUpdateNoEnd;
        break;
      }
      switch (code) {
        case kHsbListCounts: {
          uint64_t time = 0;
          if (int rc = HsbGetCounts(In(), &masterSegments_, &time)) {
            err = rc;
            break;
          }
          SyncClock(LogPath(), Conn(), time);
          break;
        }
        case kHsbListHeader: {
          if (int rc = HsbGetHeader(In(), &master)) {
            err = rc;
            break;
          }
          err = GrowTo(masterSegments_);
          headerDone = err == 0;
          break;
        }
        case kHsbListSegment: {
          uint32_t seg = 0;
          if (int rc = HsbGetSegment(In(), &seg, seg_)) {
            err = rc;
            break;
          }
          uint32_t size;
          {
            cSysMutexGuard h(g->muHeader);
            size = g->hdr.size;
          }
          if (seg < 2 || seg > size) {
            err = kUpdateBadValue;
            break;
          }
          SegWriteCacheImage(s, seg, seg_);
          break;
        }
        case kHsbListFileEntry: {
          HsbFileEntry f{};
          if (int rc = HsbGetFileEntry(In(), &f)) {
            err = rc;
            break;
          }
          uint32_t size;
          {
            cSysMutexGuard h(g->muHeader);
            size = g->hdr.size;
          }
          if (f.file > 0xFFFF || f.root == 1 || f.root > size) {
            err = kUpdateBadValue;
            break;
          }
          auto* t = new (std::nothrow) cSrvMsTree(f);
          if (t == nullptr) {
            err = -kSysErrNoMemory;
            break;
          }
          trees_.Append(t);
          break;
        }
        case kHsbListStatus:
          In().GetU32();
          gotEnd = In().Error() == 0;
          if (!gotEnd) err = In().Error();
          break;
        default:
          break;   // a list this side does not know: skipped
      }
    }
    if (err == 0 && gotEnd) {
      if (int rc = In().EndMsg(); rc < 0) err = rc;
    }
    if (err == 0 && !headerDone) err = kUpdateNoHeader;
    if (err == 0) {
      cSysMutexGuard k(g->muCheckpoint);
      SegEOT(s, 0);
      committed = true;
      TakeHeader(master);
      for (cListElm* e = trees_.First(); e != nullptr; e = trees_.Next()) {
        const HsbFileEntry& f = static_cast<cSrvMsTree*>(e)->entry;
        FileSetStandbyEntry(area, uint16_t(f.file), f.root, int32_t(f.counter1),
                            int32_t(f.counter2), f.flags);
      }
    }
  } catch (const cSrvAbort& a) {
    err = a.code != 0 ? int(a.code) : -a.value;
  } catch (const cSrvThreadEnd& t) {
    err = t.code != 0 ? int(t.code) : kUpdateBadValue;
  }
  trees_.DeleteAll();
  if (committed) {
    HsbSendStatus(Out(), kHsbUpdateOk);
    return true;
  }
  try {
    if (s->eng != nullptr && s->eng->level > 0) SegRBT(s, 1, 0);
  } catch (const cSrvAbort&) {
  } catch (const cSrvThreadEnd&) {
  }
  HsbSendStatus(Out(), kHsbUpdateRolledBack);
  HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogUpdateFailed, err);
  return false;
}

void cSrvSlaveInst::StopMsg() {
  if (In().EndMsg() != 0) return;
  {
    cSysMutexGuard t(gSrvAreaTable.mutex);
    CloseSession();
  }
  HsbSendStatus(Out(), 0);
  HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogClosed);
  state = kStateStopped;
}

void cSrvSlaveInst::EndConnection() {
  HsbImageClose(&image_);   // a copy cut short keeps kind 1
  if (state != kStateEnded) {
    if (state == kStateCopyOpen)
      HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogLost, -1, -1, partner_);
    else
      HsbLog(LogPath(), Conn(), kHsbSideStandby, kHsbLogDisconnect, -1, -1, peer_);
    state = kStateEnded;
  }
  CloseSession();
  if (cSckStd* s = Sock()) s->Close();
}

// ---- the flat interface ----

void HsbSetListenConfig(uint16_t port, uint32_t addr) {
  gListenPort = port;
  gListenAddr = addr;
}

uint16_t HsbListenPort() {
  cSrvSlaveMain* m = gMain.load();
  return m != nullptr ? m->Port() : 0;
}

int HsbListenStart() {
  if (gMain.load() != nullptr) return 1;
  auto* m = new (std::nothrow) cSrvSlaveMain;
  if (m == nullptr) return 0;
  char addr[kPeerText] = {};
  if (gListenAddr != 0) PfSckAddrText(gListenAddr, addr, sizeof addr);
  if (m->Listen(gListenPort, gListenAddr != 0 ? addr : nullptr) != 0) {
    m->Shutdown();
    delete m;
    return 0;
  }
  gMain.store(m);
  return 1;
}

void HsbListenShutdown() {
  cSrvSlaveMain* m = gMain.load();
  if (m == nullptr) return;
  const uint16_t port = m->Port();
  m->Shutdown();
  // The manager's shutdown ends its listening too: listen again, on the
  // same port, for the connections that come later.
  char addr[kPeerText] = {};
  if (gListenAddr != 0) PfSckAddrText(gListenAddr, addr, sizeof addr);
  m->Listen(port, gListenAddr != 0 ? addr : nullptr);
}

void HsbListenStop() {
  cSrvSlaveMain* m = gMain.exchange(nullptr);
  if (m == nullptr) return;
  m->Shutdown();
  delete m;
}

int HsbStandbyCount() {
  cSrvSlaveMain* m = gMain.load();
  return m != nullptr ? m->ServiceCount() : 0;
}

void HsbStandbyClose(cSrvSlaveInst* c) {
  if (c != nullptr) c->Close();
}

uint64_t HsbStandbyBytes(cSrvSlaveInst* c) { return c != nullptr ? c->Bytes() : 0; }

void HsbStandbySetClock(tHsbSetClock fn) { gSetClock.store(fn); }
void HsbStandbySetWaitStep(uint32_t ms) { gWaitStepMs.store(ms); }
