// hsbproto.cpp - the hot-standby messages, header rules, log keys and
// lookups.
#include "server/hsbproto.h"

#include <bit>
#include <cstring>

#include "engine/engarea.h"
#include "foundation/msgexc.h"
#include "foundation/syserr.h"
#include "foundation/thread.h"
#include "server/config.h"
#include "server/hsbimage.h"
#include "server/startup.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"

// The header travels as the bytes of the host-order record.
static_assert(std::endian::native == std::endian::little);

namespace {

// For items of a valid type but a wrong length; the error stays in the receiver, so the final
// EndMsg of the message can report it.
int Wrong(cMsgExcRecv& r) { return r.SetError(-kMsgExcErrItemLen); }

// The next item as a byte string of at most size bytes into buf.
int GetBytes(cMsgExcRecv& r, void* buf, uint32_t size, uint32_t* len) {
  uint8_t type = 0;
  if (int rc = r.GetItem(&type, buf, size, len, 0)) return rc;
  // Item types 1 to 3 are accepted as bytes; any other type is a format error even if it would fit
  // the buffer.
  if (type < 1 || type > 3) return r.SetError(-kMsgExcErrItemType);
  return 0;
}

// One list holding one u32.
int PutU32List(cMsgExcSend& s, uint32_t list, uint32_t v) {
  s.BeginList(list);
  return s.PutU32(v);
}

// Returns 0 when another list arrives. As 0 is also a valid value, callers have to look at the
// receiver's error and not at the result.
uint32_t GetU32List(cMsgExcRecv& r, uint32_t list) {
  if (r.ExpectList(list)) return 0;
  return r.GetU32();
}

}  // namespace

// Splits at the last colon: "alpha:7000" gives alpha and 7000, plain "alpha" gives the default
// port. On every error host is left empty, provided it has any room at all.
int HsbParseAddress(const char* text, char* host, size_t hostSize, uint16_t* port) {
  if (hostSize) host[0] = 0;
  *port = kHsbPort;
  if (text == nullptr) return -705;
  const char* colon = std::strrchr(text, ':');
  const size_t hostLen = colon ? size_t(colon - text) : std::strlen(text);
  // Refuses an empty host, as in ":7000", and one that leaves no room for the closing zero.
  if (hostLen == 0 || hostLen >= hostSize) return -705;
  if (colon) {
    uint32_t v = 0;
    const char* p = colon + 1;
    if (*p == 0) return -703;
    for (; *p; ++p) {
      // The limit is tested after each digit, so v never exceeds 65535 before the next
      // multiplication and cannot overflow. "65536" fails at its last digit.
      if (*p < '0' || *p > '9' || (v = v * 10 + uint32_t(*p - '0')) > 65535) return -703;
    }
    if (v == 0) return -703;
    *port = uint16_t(v);
  }
  std::memcpy(host, text, hostLen);
  host[hostLen] = 0;
  return 0;
}

// ---- the header rules ----

int HsbInStep(const SrvAreaHeader& master, const SrvAreaHeader& copy) {
  // In step means the master is exactly one stamp ahead, such as 101 over 100. UINT64_MAX is ruled
  // out first, since adding 1 would wrap to 0.
  if (copy.stamp == UINT64_MAX || master.stamp != copy.stamp + 1) return 0;
  // The stamps alone are not trusted: size, free list and ends must match as well, or a full copy
  // is needed.
  if (master.size != copy.size || master.freeCount != copy.freeCount ||
      master.freeStart != copy.freeStart)
    return 0;
  return std::memcmp(master.ends, copy.ends, sizeof master.ends) == 0 ? 1 : 0;
}

int HsbLocalIsCurrent(const SrvAreaHeader& local, const SrvAreaHeader& remote,
                      uint32_t localMode) {
  const uint64_t l = HsbEffectiveStamp(local), r = HsbEffectiveStamp(remote);
  // Equal stamps go to the side with mode 0, so two sides with different modes never both claim to
  // be current.
  return l > r || (l == r && localMode == 0) ? 1 : 0;
}

// Each flag stands for a permission the standby's settings withhold: a setting of 0 puts the flag
// into the copy.
uint32_t HsbCopyFlags(const SrvAreaEntry& standby) {
  uint32_t f = 0;
  if (standby.hsbAutoActivate == 0) f |= kAreaFlagLocked;
  if (standby.hsbAutoDiagRecover == 0) f |= kAreaFlagNoRecover;
  return f;
}

uint32_t HsbUpdateFlags(uint32_t copyFlags, const SrvAreaEntry& standby) {
  // The two permission flags follow the standby's present settings at every update; all other
  // flags of the copy, such as the one that stops synchronisation, are kept.
  return (copyFlags & ~(kAreaFlagLocked | kAreaFlagNoRecover)) | HsbCopyFlags(standby);
}

// Unlike the copy's flags these never include the locked one; Activate adds them to the open
// area's header.
uint32_t HsbMasterFlags(const SrvAreaEntry& master) {
  uint32_t f = 0;
  if (master.hsbAutoDiagRecover == 0) f |= kAreaFlagNoRecover;
  if (master.hsbAutoSync == 0) f |= kAreaFlagSyncOff;
  return f;
}

SrvAreaHeader HsbCopyingHeader(const SrvAreaHeader& master) {
  SrvAreaHeader h = master;
  // Replaces all of the master's flags, so a copy that breaks off halfway is left marked as
  // refused. Size, free list and ends are kept.
  h.flags = kAreaKindRefused;
  h.stamp = HsbCopyStamp(master.stamp);
  return h;
}

// The number of bytes worth sending, or 0 for a damaged segment. Segment 3 always travels whole
// and its header is not examined; for others a used count of 100 gives 100 + kSegHeaderSize + 1. A
// count above kSegDataMax cannot be right.
uint32_t HsbSegmentImageLen(uint32_t seg, const uint8_t* image) {
  if (seg == 3) return kSegSize;
  const SegHeader h = SegHeaderGet(image);
  return h.used > kSegDataMax ? 0 : uint32_t(h.used) + kSegHeaderSize + 1;
}

// ---- the messages ----

uint32_t HsbInstanceId() { return SrvStartTick(); }

int HsbSendHello(cMsgExcSend& s) {
  s.BeginMsg(kHsbMsgHello);
  return s.EndMsg();
}

int HsbSendHelloReply(cMsgExcSend& s, uint16_t release, uint32_t instanceId) {
  s.BeginMsg(kHsbMsgHelloReply);
  PutU32List(s, kHsbListStatus, 0);
  s.BeginList(kHsbListRelease);
  s.PutU16(release);
  s.PutU32(instanceId);
  return s.EndMsg();
}

int HsbRecvHelloReply(cMsgExcRecv& r, uint16_t* release, uint32_t* instanceId) {
  *release = 0;
  *instanceId = 0;
  if (int rc = r.ExpectMsg(kHsbMsgHelloReply)) return rc;
  // Read only to get past it; the reply is judged by the release and instance number.
  GetU32List(r, kHsbListStatus);
  if (r.ExpectList(kHsbListRelease) == 0) {
    *release = r.GetU16();
    *instanceId = r.GetU32();
  }
  return r.EndMsg();
}

int HsbSendLogin(cMsgExcSend& s, const char* area, uint8_t mode) {
  s.BeginMsg(kHsbMsgLogin);
  s.BeginList(kHsbListArea);
  s.PutString(area);
  s.BeginList(kHsbListMode);
  s.PutU8(mode);
  return s.EndMsg();
}

// Unlike the receivers of replies, this does not expect the message itself: the caller has already
// taken it to know which request came. The same goes for the prepare and activate receivers.
int HsbRecvLogin(cMsgExcRecv& r, char* name, uint8_t* mode) {
  name[0] = 0;
  *mode = 0;
  if (r.ExpectList(kHsbListArea) == 0) r.GetString(name, kHsbAreaNameMax);
  if (r.ExpectList(kHsbListMode) == 0) *mode = r.GetU8();
  // A half-read login must not leave a name that could match an area.
  if (r.Error()) name[0] = 0;
  return r.EndMsg();
}

int HsbSendLoginReply(cMsgExcSend& s, uint32_t status, const SrvAreaHeader* copy,
                      uint32_t entryState) {
  s.BeginMsg(kHsbMsgLoginReply);
  PutU32List(s, kHsbListStatus, status);
  // A refusal carries the status alone. On success the header and the entry state follow in two
  // lists with the same number, told apart only by their order.
  if (status == kHsbLoginOk && copy) {
    HsbPutHeader(s, *copy);
    PutU32List(s, kHsbListHeader, entryState);
  }
  return s.EndMsg();
}

int HsbRecvLoginReply(cMsgExcRecv& r, uint32_t* status, SrvAreaHeader* copy,
                      uint32_t* entryState) {
  *copy = SrvAreaHeader{};
  *entryState = 0;
  // If another message arrives, *status keeps the caller's value, which Login has set to 1.
  if (int rc = r.ExpectMsg(kHsbMsgLoginReply)) return rc;
  *status = GetU32List(r, kHsbListStatus);
  if (r.Error() == 0 && *status == kHsbLoginOk) {
    if (r.ExpectList(kHsbListHeader) == 0) HsbGetHeader(r, copy);
    *entryState = GetU32List(r, kHsbListHeader);
  }
  return r.EndMsg();
}

int HsbSendStatus(cMsgExcSend& s, uint32_t status) {
  s.BeginMsg(kHsbMsgStatus);
  PutU32List(s, kHsbListStatus, status);
  return s.EndMsg();
}

int HsbRecvStatus(cMsgExcRecv& r, uint32_t* status) {
  *status = 0;
  // On failure *status is 0 whatever the caller had put there, so the return code has to be looked
  // at first.
  if (int rc = r.ExpectMsg(kHsbMsgStatus)) return rc;
  *status = GetU32List(r, kHsbListStatus);
  return r.EndMsg();
}

int HsbSendPrepareCopy(cMsgExcSend& s, const SrvAreaHeader& master) {
  s.BeginMsg(kHsbMsgPrepareCopy);
  HsbPutHeader(s, master);
  return s.EndMsg();
}

int HsbRecvPrepareCopy(cMsgExcRecv& r, SrvAreaHeader* master) {
  *master = SrvAreaHeader{};
  if (r.ExpectList(kHsbListHeader) == 0) HsbGetHeader(r, master);
  return r.EndMsg();
}

int HsbSendActivate(cMsgExcSend& s, uint64_t now) {
  s.BeginMsg(kHsbMsgActivate);
  s.BeginList(kHsbListTime);
  s.PutU64(now);
  return s.EndMsg();
}

int HsbRecvActivate(cMsgExcRecv& r, uint64_t* now) {
  *now = 0;
  if (r.ExpectList(kHsbListTime) == 0) *now = r.GetU64();
  return r.EndMsg();
}

int HsbSendStop(cMsgExcSend& s) {
  s.BeginMsg(kHsbMsgStop);
  return s.EndMsg();
}

int HsbPutHeader(cMsgExcSend& s, const SrvAreaHeader& h) {
  s.BeginList(kHsbListHeader);
  return s.PutBytes(&h, kAreaHeaderSize);
}

int HsbGetHeader(cMsgExcRecv& r, SrvAreaHeader* h) {
  SrvAreaHeader got{};
  uint32_t len = 0;
  // Read into a local record, so *h changes only when a header of the exact length arrived.
  if (int rc = GetBytes(r, &got, kAreaHeaderSize, &len)) return rc;
  if (len != kAreaHeaderSize) return Wrong(r);
  *h = got;
  return 0;
}

int HsbPutSegment(cMsgExcSend& s, uint32_t seg, const uint8_t* image) {
  const uint32_t len = HsbSegmentImageLen(seg, image);
  // Tested before the list begins, so a damaged image leaves the message as it was.
  if (len == 0) return -kSysErrGeneric;
  s.BeginList(kHsbListSegment);
  s.PutU32(seg);
  return s.PutBytes(image, len);
}

int HsbGetSegment(cMsgExcRecv& r, uint32_t* seg, uint8_t* image) {
  *seg = r.GetU32();
  uint32_t len = 0;
  if (int rc = GetBytes(r, image, kSegSize, &len)) return rc;
  // The sender cuts off the unused tail, so it is cleared to give a full segment without leftovers
  // from the previous one. This must precede the length check, which reads the segment header from
  // the buffer.
  std::memset(image + len, 0, kSegSize - len);
  // Segment 1 holds the area header and never travels; the image must be
  // exactly as long as its own used count says.
  if (*seg < 2 || len < kSegHeaderSize || HsbSegmentImageLen(*seg, image) != len) return Wrong(r);
  return 0;
}

int HsbPutResult(cMsgExcSend& s, uint32_t result) { return PutU32List(s, kHsbListStatus, result); }

int HsbPutCounts(cMsgExcSend& s, uint32_t segments, uint64_t time) {
  s.BeginList(kHsbListCounts);
  s.PutU32(segments);
  return s.PutU64(time);
}

int HsbGetCounts(cMsgExcRecv& r, uint32_t* segments, uint64_t* time) {
  *segments = r.GetU32();
  *time = r.GetU64();
  // The values mean something only when this is 0; the single gets are not tested. The caller has
  // already taken the list number.
  return r.Error();
}

int HsbPutFileEntry(cMsgExcSend& s, const HsbFileEntry& e) {
  s.BeginList(kHsbListFileEntry);
  // The order and widths here must match HsbGetFileEntry, which reads the fields back one by one.
  s.PutU32(e.file);
  s.PutU32(e.root);
  s.PutU32(e.counter1);
  s.PutU32(e.counter2);
  return s.PutU8(e.flags);
}

int HsbGetFileEntry(cMsgExcRecv& r, HsbFileEntry* e) {
  e->file = r.GetU32();
  e->root = r.GetU32();
  e->counter1 = r.GetU32();
  e->counter2 = r.GetU32();
  e->flags = r.GetU8();
  return r.Error();
}

int HsbPutThroughput(cMsgExcSend& s) {
  static const uint8_t kZeros[kHsbThroughputBytes] = {};
  s.BeginList(kHsbListThroughput);
  return s.PutBytes(kZeros, sizeof kZeros);
}

// ---- the log ----

void cSrvMsBase::SetEntry(SrvAreaEntry* e) {
  entry = e;
  std::memset(basePath, 0, sizeof basePath);
  // One byte less than the cleared buffer is copied, so the path always ends in a zero; a longer
  // one is cut. Without an entry it is empty.
  if (e != nullptr) std::memcpy(basePath, e->ca[0], sizeof basePath - 1);
}

void HsbLog(const char* basePath, uint32_t conn, uint32_t side, uint32_t key, int32_t arg1,
            int32_t arg2, const char* text) {
  // The side goes into bits 16 to 19 above the key: side 1 with key 5 is logged as 0x10005.
  SrvLogHsb(basePath, conn, key | (side & 0xF) << 16, arg1, arg2, text);
}

// Sorts errors by range: -703 is a communication fault, -1401 a format fault, and codes outside
// both ranges, such as -799, get the general transfer key.
uint32_t HsbTransferKey(int code) {
  if (code <= -701 && code >= -798) return kHsbLogCommFault;
  if (code <= -1401 && code >= -1498) return kHsbLogFormat;
  return kHsbLogTransfer;
}

void HsbLogTransfer(const char* basePath, uint32_t conn, uint32_t side, int code) {
  HsbLog(basePath, conn, side, HsbTransferKey(code), code);
}

// ---- lookups ----

SrvAreaEntry* HsbFindArea(const char* name) {
  if (!name) return nullptr;
  // Empty slots are skipped and the name must match exactly. No lock is taken here, and the result
  // points into the live table.
  for (uint32_t i = 0; i < gSrvAreaTable.count && i < uint32_t(kSrvAreaMax); ++i) {
    SrvAreaEntry* e = gSrvAreaTable.entries[i];
    if (e && std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

uint32_t HsbReadHeader(const SrvAreaEntry& entry, SrvAreaHeader* out) {
  *out = SrvAreaHeader{};
  const uint8_t state = entry.state.load();
  SrvInstance* a = entry.area;
  // An open area is answered from memory under the header mutex, without touching its files;
  // otherwise file 1 is opened just for reading the header.
  if (a && a->eng && (state == kSrvAreaOpen || state == kSrvAreaCopyOpen)) {
    cSysMutexGuard g(a->eng->muHeader);
    *out = a->eng->hdr;
    return kHsbLoginOk;
  }
  HsbImage img;
  HsbImageInit(&img);
  const int rc = HsbImageOpenEntry(&img, entry, 0, nullptr);
  if (rc == 0) *out = img.header;
  HsbImageClose(&img);
  if (rc == 0) return kHsbLoginOk;
  // Only a missing file or path counts as no copy; any other error, a failed open included, is
  // reported as a bad header.
  return rc == -kSysErrFileNotFound || rc == -kSysErrPathNotFound ? kHsbLoginNoFile
                                                                   : kHsbLoginBadHeader;
}
