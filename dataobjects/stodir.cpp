// stodir.cpp - element requests: handles, locks, find, insert, rename,
// move, delete, clear, back links and paths.
// Not here: the element layouts (stoelem.cpp), content (stocontent*.cpp).
#include "dataobjects/stodir.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dataobjects/reqnet.h"
#include "dataobjects/stobin.h"
#include "dataobjects/stocon.h"
#include "dataobjects/stocontent.h"
#include "foundation/systime.h"

namespace {

// A lock kind is shifted up by kStoLockShift so that it shares one flags word with the find mode
// and the option bits; StoLockKind takes it out again.
constexpr uint32_t kLockRelease = 4u << kStoLockShift;   // 0x20
constexpr uint32_t kLockChange = 1u << kStoLockShift;    // 0x08
constexpr uint32_t kLockDelete = 5u << kStoLockShift;    // 0x28
constexpr uint32_t kLockHold = 6u << kStoLockShift;      // 0x30
// Probe first, then kind 6: 0x40 | 0x30 = 0x70. A directory is held this way while entries are put
// in or taken out.
constexpr uint32_t kHoldProbe = kStoOpProbe | kLockHold;  // 0x70

// Goes through the handle, so e must have been bound (StoBind) before any request is made for it.
uint16_t File(const cDbaStoElm* e) { return e->handle->elmFile; }

// An element of any kind that takes only the common part: name checks and
// first-entry probes.
class cProbe : public cDbaStoElm {
 public:
  explicit cProbe(uint8_t kind) : kind_(kind) {}
  uint8_t Kind() const override { return kind_; }

 private:
  uint8_t kind_;
};

// The item kind of the file e lives in clashes with directories; in 65010
// that is the object.
uint8_t ItemKindOf(const cDbaStoElm* e) {
  return File(e) == kStoFileObjects ? kStoKindObj : kStoKindItem;
}

// The key bytes of e for container c, to compare the reply with.
std::string KeyOf(cDbaStoElm* e, uint32_t c) {
  // A buffer of its own keeps the key out of the block's data area. The key's length stands in
  // byte 0 and its bytes start at offset 5.
  uint8_t buf[300];
  e->WriteKeyTo(buf, sizeof buf, c);
  return std::string(reinterpret_cast<char*>(buf + 5), buf[0]);
}
// The lengths are compared first, so a key that is merely the beginning of the other does not
// match.
bool ReplyHasKey(DbaReqBlock* b, const std::string& key) {
  const uint8_t* d = ReqNetData(b);
  return d[0] == key.size() && std::memcmp(d + 5, key.data(), key.size()) == 0;
}

// Reads e's key with the record-lock type: the result; -1005 when a
// delivered exact entry is not e any more. The stored flags are taken.
int ReadLocked(cDbaStoElm* e, uint16_t type) {
  // Taken before the request, because the reply arrives in the same data area that held the
  // request's key.
  const std::string key = KeyOf(e, e->container);
  e->WriteKey(e->container);
  const int r = ReqNetKeyRead(e->req, File(e), type);
  if (r != 0) return r;
  if (!ReplyHasKey(e->req, key)) return kStoErrChanged;
  // The entry is read into a separate probe so that e keeps its own fields. An id that differs
  // means the name now belongs to another element, for example one deleted and created again; with
  // e->id 0 the key alone decides.
  cProbe now(e->Kind());
  now.req = e->req;
  if (!now.Read(e->container) || (e->id != 0 && now.id != e->id)) return kStoErrChanged;
  e->flags = now.flags;
  return 0;
}

// Releases dir's lock unless the session held it before.
void Unhold(cDbaStoDir* dir, int held) {
  // held comes from the StoElmLock probe: 1 means the lock was there before this operation, and
  // releasing it would take it from the caller.
  if (!held) StoElmLock(dir, kLockRelease, nullptr);
}

// The container is passed on its own because a move has to delete the entry under the old
// directory while another one exists under the target.
int KeyDelete(cDbaStoElm* e, uint32_t container) {
  e->WriteKey(container);
  return ReqNetKeyDelete(e->req, File(e));
}

// The back link of directory d (under its own id, stored id = its parent).
int BackLinkPut(cDbaStoElm* d, uint32_t parent, int mode) {
  // For directory 7 inside directory 3 the entry is written under container 7 and stores id 3.
  // StoElmContainer reads it the same way round.
  cDbaStoBln bl(0, d->name);
  StoBind(&bl, d);
  bl.id = parent;
  if (bl.Write(d->id) != 0) return -1;
  // Mode 0 inserts the link of a new or renamed directory; any other mode replaces the existing
  // one, as a move does, where only the parent changes.
  return mode == 0 ? ReqNetKeyInsert(d->req, File(d), 4) : ReqNetKeyReplace(d->req, File(d), 4);
}
// The key is built from name and d's own id, so name must be the one the link was stored under.
int BackLinkDelete(cDbaStoElm* d, const char* name) {
  cDbaStoBln bl(0, name);
  StoBind(&bl, d);
  return KeyDelete(&bl, d->id);
}

// 0 when an element of kind and name lies in dir.
int NameTaken(cDbaStoDir* dir, const char* name, uint8_t kind) {
  // The search runs through the block's data area and overwrites it, so an entry has to be written
  // again before it is sent after this call.
  cProbe p(kind);
  p.SetName(name);
  StoBind(&p, dir);
  return StoDirFind(dir, &p, kStoFindExact) == 0 ? kStoOtherKind : 0;
}

// Refuses a target at or below directory id moving (walks the target's
// back links to the root).
int CheckNotInside(cDbaStoDir* target, uint32_t moving) {
  // The walk runs on a copy, so target keeps its name, id and container.
  cDbaStoDir at;
  StoBind(&at, target);
  at.id = target->id;
  at.container = target->container;
  at.SetName(target->name);
  for (int depth = 0; depth <= kStoDepthMax; ++depth) {
    // Tested before the first step up, so the target itself counts too. Moving 3 to target 9, with
    // 9 in 7 and 7 in 3, visits 9, 7 and 3 and is refused; reaching id 0 first means the target
    // lies elsewhere.
    if (at.id == moving) return kStoErrInside;
    if (at.id == 0) return 0;
    cDbaStoDir up;
    StoBind(&up, target);
    if (StoElmContainer(&at, &up) != 0) return kStoNone;
    at.id = up.id;
    at.container = up.container;
    at.SetName(up.name);
  }
  return kStoErrLoop;
}

}  // namespace

// ---- element entries in the block ----

int cDbaStoElm::Write(uint32_t c) { return WriteTo(ReqNetData(req), kReqNetDataMax, c); }
// Read yields 1 for an entry that fits, while Write and WriteKey yield 0 on success. All of them
// use the one data area of the block, so what they put there lasts only until the next request.
int cDbaStoElm::Read(uint32_t c) { return ReadFrom(ReqNetData(req), kReqNetDataMax, c); }
int cDbaStoElm::WriteKey(uint32_t c) { return WriteKeyTo(ReqNetData(req), kReqNetDataMax, c); }

// ---- handles ----

namespace {
// File number 0 stands for no file and passes. With create false a missing file is no failure here
// either.
int EnsureFile(DbaReqBlock* b, uint16_t file, bool create = true) {
  if (file == 0 || ReqNetFileExists(b, file) == 1 || !create) return 0;
  const int r = ReqNetFileCreate(b, file, 0);
  // Existence is asked again instead of trusting the create result, so a file that another session
  // created in between counts as success.
  if (ReqNetFileExists(b, file) == 1) return 0;
  return r < 0 ? r : -1;
}
}  // namespace

// h is overwritten as a whole, so an element it still owns has to be deleted with StoHandleDone
// first. The content file is only tried once the element file is there.
int StoHandleInit(DbaStoHandle* h, DbaReqBlock* b, uint16_t elmFile, uint16_t contentFile,
                  bool create) {
  *h = DbaStoHandle{};
  h->req = b;
  h->elmFile = elmFile;
  h->contentFile[0] = contentFile;
  int r = EnsureFile(b, elmFile, create);
  if (r == 0) r = EnsureFile(b, contentFile, create);
  return r;
}

// The pointer is cleared after the delete, so a second call does nothing.
void StoHandleDone(DbaStoHandle* h) {
  delete h->owned;
  h->owned = nullptr;
}

// Slots run from 0 to 15. The number is stored before the file is ensured, so it stays in the slot
// even when the creation fails.
int StoHandleSetContentFile(DbaStoHandle* h, int slot, uint16_t file) {
  if (slot < 0 || slot > 15) return -1;
  h->contentFile[slot] = file;
  return EnsureFile(h->req, file);
}

int StoHandleNewId(DbaStoHandle* h, uint32_t* id) { return StoNewId(h->req, h->elmFile, id); }

void StoUserText(DbaReqBlock* b, char out[kStoUserMax + 1]) {
  // Clearing the whole array gives the end mark: at most kStoUserMax characters are copied into
  // kStoUserMax + 1. Without a connection or a text the result is empty.
  std::memset(out, 0, kStoUserMax + 1);
  if (b == nullptr || b->con == nullptr) return;
  uint16_t user = 0, slot = 0;
  const char* text = nullptr;
  int32_t v1 = 0, v2 = 0;
  b->con->GetIdentity(&user, &slot, &text, &v1, &v2);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, kStoUserMax));
}

// Only the two pointers are shared; name, id and container stay as they are, and e does not own
// what they point to.
void StoBind(cDbaStoElm* e, const cDbaStoElm* dir) {
  e->req = dir->req;
  e->handle = dir->handle;
}

// ---- locks and flags ----

int StoElmLock(cDbaStoElm* e, uint32_t flags, int* held) {
  // Set before anything else, so every early return reports the lock as not held.
  if (held != nullptr) *held = 0;
  // The root has no entry that could be locked, so locking and releasing it succeed without a
  // request.
  if (e->id == 0 && e->Kind() == kStoKindDir) return 0;   // the root
  const uint32_t kind = StoLockKind(flags);
  const uint16_t type = kStoLockTypes[kind];
  // Type 4 asks for no lock, so there is nothing to send.
  if (type == 4) return 0;
  // The probe asks whether this session has the lock already, with type 8 for kind 6 and type 3
  // for the others. A hit ends here with *held 1; only kReqNotOwn goes on to request the lock, and
  // any other result is handed back.
  if (flags & kStoOpProbe) {
    const int r = ReadLocked(e, kind == 6 ? 8 : 3);
    if (held != nullptr) *held = r == 0;
    if (r != kReqNotOwn) return r;
  }
  int r = ReadLocked(e, type);
  if (r != 0) return r;
  // ReadLocked has just refreshed e->flags, so the stored protection decides and not the caller's
  // older copy. The lock was already taken by then, hence the second read with type 0 to give it
  // up.
  if ((flags & kStoOpRefuseProtected) && (e->flags & kStoFlagProtected)) {
    ReadLocked(e, 0);
    return kStoErrProtected;
  }
  return 0;
}

// Takes no lock, but a hit refreshes e->flags from the stored entry.
int StoElmProbe(cDbaStoElm* e, uint32_t flags) {
  if (e->id == 0 && e->Kind() == kStoKindDir) return 0;
  return ReadLocked(e, StoLockKind(flags) == 6 ? 8 : 3);
}

// Changes the copy in memory alone. StoElmSetFlags compares with that same copy, so asking it
// afterwards for the same bits sends nothing.
void StoElmSetFlagsLocal(cDbaStoElm* e, uint32_t bits, bool set) {
  e->flags = set ? e->flags | bits : e->flags & ~bits;
}

// Sends nothing when the bits already stand as wanted: with flags 5, setting 4 gives 5 and returns
// at once, while clearing 4 gives 1 and is written.
int StoElmSetFlags(cDbaStoElm* e, uint32_t bits, bool set) {
  const uint32_t want = set ? e->flags | bits : e->flags & ~bits;
  if (want == e->flags) return 0;
  int r = StoElmLock(e, kLockChange, nullptr);
  if (r != 0) return r;
  e->flags = want;
  if (e->Write(e->container) != 0) return -1;
  return ReqNetKeyReplace(e->req, File(e), 0);
}

// For a caller who already holds the change lock; without it the probe's result comes back and
// nothing is written. The probe also reloads e->flags, so flags changed only in memory do not get
// stored this way.
int StoElmRewrite(cDbaStoElm* e) {
  int r = StoElmProbe(e, kLockChange);
  if (r != 0) return r;
  if (e->Write(e->container) != 0) return -1;
  return ReqNetKeyReplace(e->req, File(e), 1);
}

// ---- back links and paths ----

int StoElmContainer(cDbaStoElm* e, cDbaStoDir* out) {
  StoBind(out, e);
  if (e->container == 0) {   // the root
    out->SetName("");
    out->id = out->container = 0;
    return 0;
  }
  // The empty name sorts before the stored link, so the read usually delivers the following entry
  // with a result between 0 and kStoNone. bl.Read then checks that it really is a back link of
  // this container.
  cDbaStoBln bl(0, "");
  StoBind(&bl, e);
  bl.WriteKey(e->container);
  const int r = ReqNetKeyRead(e->req, File(e), 4);
  if (r >= kStoNone || r < 0 || !bl.Read(e->container)) return kStoNone;
  out->SetName(bl.name);
  // The link describes the container itself: for e in directory 7 whose link stores 3, out becomes
  // id 7 with container 3, ready for the next step up.
  out->id = e->container;
  out->container = bl.id;
  return 0;
}

// Only the container matters for the walk. An element in \a\b starts with b's id, then has a's,
// then 0, which gives depth 2.
int StoElmDepth(cDbaStoElm* e) {
  cDbaStoDir at;
  StoBind(&at, e);
  at.container = e->container;
  for (int depth = 0; depth <= kStoDepthMax; ++depth) {
    if (at.container == 0) return depth;
    cDbaStoDir up;
    if (StoElmContainer(&at, &up) != 0) return kStoNone;
    // A directory whose link names itself is reported at once instead of after kStoDepthMax steps.
    if (up.id == up.container) return kStoErrLoop;
    at.container = up.container;
  }
  return kStoErrLoop;
}

// The walk meets the innermost directory first, so the names are collected and joined in reverse:
// for \a\b\x names[0] is "b" and names[1] is "a". An element in the root gives "\x".
char* StoElmPathText(cDbaStoElm* e) {
  std::string names[kStoDepthMax + 1];
  int n = 0;
  cDbaStoDir at;
  StoBind(&at, e);
  at.container = e->container;
  while (at.container != 0) {
    // The test also keeps n inside names, which has kStoDepthMax + 1 places.
    if (n > kStoDepthMax) return nullptr;   // a cycle of back links
    cDbaStoDir up;
    if (StoElmContainer(&at, &up) != 0) return nullptr;
    names[n++] = up.name;
    at.container = up.container;
  }
  std::string path;
  for (int i = n - 1; i >= 0; --i) path += "\\" + names[i];
  path += "\\";
  path += e->name;
  char* out = new (std::nothrow) char[path.size() + 1];
  if (out != nullptr) std::memcpy(out, path.c_str(), path.size() + 1);
  return out;
}

// ---- find ----

int StoDirFind(cDbaStoDir* dir, cDbaStoElm* e, uint32_t flags) {
  StoBind(e, dir);
  const uint32_t mode = flags & kStoFindMask;
  if (mode == kStoFindFirst) e->SetName("");
  // Twenty 0xFF bytes serve as a name behind the real ones, so the search starts at the end of the
  // directory.
  if (mode == kStoFindLast) {
    char high[21];
    std::memset(high, 0xFF, 20);
    high[20] = 0;
    e->SetName(high);
  }
  // With kStoOpOwnContainer the element's own container is searched and dir lends only its block
  // and handle; FindTarget depends on this.
  const uint32_t c = (flags & kStoOpOwnContainer) ? e->container : dir->id;
  if (e->WriteKey(c) != 0) return -1;
  // Next and previous start from the name e has on entry; the other modes read at the key itself.
  int r = mode == kStoFindNext || mode == kStoFindPrev
              ? ReqNetKeyReadNext(e->req, File(e), mode == kStoFindNext ? 1 : -1, 4)
              : ReqNetKeyRead(e->req, File(e), 4);
  if (r >= 0 && r < kStoNone) {
    // The nearest entry may belong to another directory or kind; Read with container c sorts those
    // out.
    bool ok = e->Read(c) == 1;
    if (mode == kStoFindLast) {
      if (!ok) {   // past the directory: one step back
        r = ReqNetKeyReadNext(e->req, File(e), -1, 4);
        ok = r >= 0 && r < kStoNone && e->Read(c) == 1;
      }
      r = ok ? 0 : kStoNone;
    } else if (mode == kStoFindFirst) {
      // The empty name hardly ever matches exactly, so a following entry that fits is turned into
      // a plain 0.
      r = ok ? 0 : kStoNone;
    } else if (!ok) {
      r = kStoNone;
    }
  }
  // In exact mode a positive result below kStoNone passes through, with e now holding the
  // following entry. DeleteAll builds on that, and nothing is locked in this case.
  if (r != 0) return r;
  return StoElmLock(e, flags, nullptr);
}

// The typed forms add nothing to StoDirFind; the kind searched for comes from e itself.
int StoDirFindDir(cDbaStoDir* dir, cDbaStoDir* e, uint32_t flags) { return StoDirFind(dir, e, flags); }
int StoDirFindObj(cDbaStoDir* dir, cDbaStoObj* e, uint32_t flags) { return StoDirFind(dir, e, flags); }
int StoDirFindBin(cDbaStoDir* dir, cDbaStoBin* e, uint32_t flags) { return StoDirFind(dir, e, flags); }
int StoDirFindText(cDbaStoDir* dir, cDbaStoStr* e, uint32_t flags) {
  return StoDirFind(dir, e, flags);
}

// The caller has to delete *out after a failed find as well, unlike with the create functions,
// which hand out null then.
int StoDirFindDirNew(cDbaStoDir* dir, const char* name, cDbaStoDir** out, uint32_t flags) {
  *out = new (std::nothrow) cDbaStoDir(name);
  if (*out == nullptr) return kStoErrNoMemory;
  return StoDirFind(dir, *out, flags);
}

int StoDirFindObjNew(cDbaStoDir* dir, const char* name, cDbaStoObj** out, uint32_t flags) {
  *out = new (std::nothrow) cDbaStoObj(0, name);
  if (*out == nullptr) return kStoErrNoMemory;
  return StoDirFind(dir, *out, flags);
}

// ---- insert and create ----

int StoDirInsert(cDbaStoDir* dir, cDbaStoElm* e, uint8_t probeKind, uint32_t flags) {
  StoBind(e, dir);
  int held = 0;
  // Holding the directory keeps it from being deleted while the new entry goes in.
  int r = StoElmLock(dir, kHoldProbe, &held);
  if (r != 0) return r;
  // The id must be known before Write, which puts it into the entry.
  r = StoHandleNewId(dir->handle, &e->id);
  if (r == 0 && e->Write(dir->id) != 0) r = -1;
  if (r != 0) {
    Unhold(dir, held);
    return r;
  }
  r = ReqNetTransBegin(e->req);
  if (r == 0) {
    r = ReqNetKeyInsert(e->req, File(e), 4);
    // The insert fails on a name already used by the same kind; this second look finds the other
    // kind, whose key differs. It comes inside the transaction, so a clash takes the insert back.
    if (r == 0) r = NameTaken(dir, e->name, probeKind);
    if (r != 0) {
      StoElmLock(e, flags, nullptr);   // the element of that name, as the caller asked
    } else {
      r = StoElmLock(e, flags, nullptr);
      if (r == 0 && (flags & kStoOpBackLink)) r = BackLinkPut(e, dir->id, 0);
    }
    // A true second argument drops the level's changes, so an entry never stays behind without its
    // back link.
    ReqNetTransEnd(e->req, r != 0);
  }
  Unhold(dir, held);
  return r;
}

int StoDirCreateDir(cDbaStoDir* dir, cDbaStoDir* e, uint32_t flags) {
  StoBind(e, dir);
  // An item of the same name is the clash for a directory. The back link is added because
  // StoElmContainer and every path walk need it.
  return StoDirInsert(dir, e, ItemKindOf(dir), flags | kStoOpBackLink);
}

int StoDirCreateDirNew(cDbaStoDir* dir, const char* name, cDbaStoDir** out, uint32_t flags) {
  *out = nullptr;
  auto* d = new (std::nothrow) cDbaStoDir(name);
  if (d == nullptr) return kStoErrNoMemory;
  const int r = StoDirCreateDir(dir, d, flags);
  if (r == 0) *out = d;
  else delete d;
  return r;
}

int StoDirCreateObj(cDbaStoDir* dir, cDbaStoObj* e, uint32_t flags) {
  StoBind(e, dir);
  // With kStoOpKeepStamps the user and times already in e are stored, for instance when an object
  // is copied.
  if (!(flags & kStoOpKeepStamps)) {
    char user[kStoUserMax + 1];
    StoUserText(dir->req, user);
    e->SetUser(user);
    e->Stamp(true);
  }
  return StoDirInsert(dir, e, kStoKindDir, flags);
}

int StoDirCreateObjNew(cDbaStoDir* dir, const char* name, cDbaStoObj** out, uint32_t flags) {
  *out = nullptr;
  auto* o = new (std::nothrow) cDbaStoObj(0, name);
  if (o == nullptr) return kStoErrNoMemory;
  const int r = StoDirCreateObj(dir, o, flags);
  if (r == 0) *out = o;
  else delete o;
  return r;
}

int StoDirCreateObjTemp(cDbaStoDir* dir, cDbaStoObj* e, uint32_t flags) {
  int r = -1;
  // Each second gets 64 numbers of its own: second 10 covers 640 to 703 and second 11 starts at
  // 704.
  const uint32_t base = uint32_t(SysTimeNowUnix(0)) * 64u;
  for (uint32_t i = 0; i < 64; ++i) {
    char name[16];
    // The user id is masked to four hex digits, so the name is always 13 characters long and fits
    // with its end mark.
    std::snprintf(name, sizeof name, "~%04x%08x", unsigned(dir->req->userId & 0xFFFF),
                  unsigned(base + i));
    e->SetName(name);
    e->flags = kStoFlagGenerated;
    r = StoDirCreateObj(dir, e, flags);
    // Any failure moves on to the next number; after 64 tries the last result is returned.
    if (r == 0) break;
  }
  return r;
}

int StoDirCreateObjTempNew(cDbaStoDir* dir, cDbaStoObj** out, uint32_t flags) {
  *out = nullptr;
  auto* o = new (std::nothrow) cDbaStoObj;
  if (o == nullptr) return kStoErrNoMemory;
  const int r = StoDirCreateObjTemp(dir, o, flags);
  if (r == 0) *out = o;
  else delete o;
  return r;
}

int StoDirCreateBin(cDbaStoDir* dir, cDbaStoBin* e, uint32_t flags) {
  StoBind(e, dir);
  // A reused e could still refer to the content of another binary, so the new entry starts with no
  // block and no size.
  e->blockId = 0;
  e->size = e->stored = 0;
  e->level = 0;
  e->fileTime = 0;
  e->Stamp(true);
  return StoDirInsert(dir, e, kStoKindDir, flags);
}

int StoDirCreateText(cDbaStoDir* dir, cDbaStoStr* e, uint32_t flags) {
  return StoDirInsert(dir, e, kStoKindDir, flags);
}

// ---- rename ----

int StoDirRename(cDbaStoDir* dir, cDbaStoElm* e, uint8_t probeKind, const char* newName,
                 uint32_t flags, bool callerHolds) {
  int held = 0;
  int r = StoElmLock(dir, kHoldProbe, &held);
  if (r != 0) return r;
  // When the caller holds the lock the element is only looked up; otherwise it is locked for
  // change and a protected one is refused.
  r = StoDirFind(dir, e, callerHolds ? 0 : kLockChange | kStoOpRefuseProtected);
  if (r != 0) {
    Unhold(dir, held);
    return r;
  }
  // Kept for the way back: after a failure e must carry the name under which its entry is stored
  // again.
  char old[kStoNameMax + 1];
  std::memcpy(old, e->name, sizeof old);
  r = ReqNetTransBegin(e->req);
  if (r == 0) {
    // The name is part of the key, so a rename is a delete and an insert. The back link has the
    // name in its key too and takes the same route.
    r = KeyDelete(e, dir->id);
    if (r == 0 && (flags & kStoOpBackLink)) r = BackLinkDelete(e, old);
    if (r == 0) {
      e->SetName(newName);
      // Type 1 keeps the new entry locked for a caller who held the old one; type 4 takes no lock.
      r = e->Write(dir->id) == 0 ? ReqNetKeyInsert(e->req, File(e), callerHolds ? 1 : 4) : -1;
      if (r == 0) r = NameTaken(dir, e->name, probeKind);
      if (r == 0 && (flags & kStoOpBackLink)) r = BackLinkPut(e, dir->id, 0);
    }
    ReqNetTransEnd(e->req, r != 0);
  }
  // Done after the transaction has ended, because only then is the old entry back and its lock can
  // be released by the old name.
  if (r != 0) {
    e->SetName(old);
    if (!callerHolds) StoElmLock(e, kLockRelease, nullptr);
  }
  Unhold(dir, held);
  return r;
}

int StoDirRenameDir(cDbaStoDir* dir, cDbaStoDir* e, const char* newName) {
  return StoDirRename(dir, e, ItemKindOf(dir), newName, kStoOpBackLink, false);
}
int StoDirRenameObj(cDbaStoDir* dir, cDbaStoObj* e, const char* newName) {
  return StoDirRename(dir, e, kStoKindDir, newName, 0, false);
}
// A binary is renamed under a lock the caller already has, so none is taken here and protection is
// not tested.
int StoDirRenameBin(cDbaStoDir* dir, cDbaStoBin* e, const char* newName) {
  return StoDirRename(dir, e, kStoKindDir, newName, 0, true);
}

// ---- move ----

namespace {

// Finds the target by its own stored container (kind 6 lock); the root
// needs no entry.
int FindTarget(cDbaStoDir* dir, cDbaStoDir* target, uint32_t flags) {
  StoBind(target, dir);
  if (target->id == 0) return 0;
  return StoDirFind(dir, target, flags);
}

// Moves e's entry from dir to target inside the open level: the name
// check, insert under the target, delete of the old entry.
int MoveEntry(cDbaStoDir* dir, cDbaStoElm* e, cDbaStoDir* target, uint8_t probeKind,
              uint16_t lockType) {
  // Both kinds are checked before anything is written, so either clash gives the same result,
  // kStoOtherKind.
  int r = NameTaken(target, e->name, probeKind);
  if (r == 0) r = NameTaken(target, e->name, e->Kind());   // the same kind: the key clash
  if (r != 0) return r;
  r = e->Write(target->id) == 0 ? ReqNetKeyInsert(e->req, File(e), lockType) : -1;
  if (r == 0) r = KeyDelete(e, dir->id);
  // Later requests build their key from e->container, so it has to follow the entry.
  e->container = r == 0 ? target->id : dir->id;
  return r;
}

}  // namespace

int StoDirMoveDir(cDbaStoDir* dir, cDbaStoDir* e, cDbaStoDir* target) {
  StoBind(e, dir);
  int r = ReqNetTransBegin(dir->req);
  if (r != 0) return r;
  r = StoDirFind(dir, e, kLockChange | kStoOpRefuseProtected);
  bool found = false;
  if (r == 0) {
    r = FindTarget(dir, target, kLockHold | kStoOpOwnContainer);
    // Remembers that the target was found and locked, which decides below whose lock is released.
    found = r == 0;
  }
  if (found && e->id != target->id) {
    r = CheckNotInside(target, e->id);
    if (r == 0) r = MoveEntry(dir, e, target, ItemKindOf(dir), 4);
    // The link's key, e's own id and name, stays the same in a move, so it is replaced with the
    // new parent.
    if (r == 0) r = BackLinkPut(e, target->id, 1);
    // MoveEntry has already set the target when the back link fails; the rollback returns the
    // entry to dir, and e has to agree.
    if (r != 0) e->container = dir->id;
  }
  if (found) StoElmLock(target, kLockRelease | kStoOpOwnContainer, nullptr);
  else StoElmLock(e, kLockRelease, nullptr);
  ReqNetTransEnd(dir->req, r != 0);
  return r;
}

// An object contains no directories and has no back link, so the walk up the target and the link
// update of StoDirMoveDir fall away.
int StoDirMoveObj(cDbaStoDir* dir, cDbaStoObj* e, cDbaStoDir* target) {
  StoBind(e, dir);
  int r = ReqNetTransBegin(dir->req);
  if (r != 0) return r;
  r = StoDirFind(dir, e, kLockChange | kStoOpRefuseProtected);
  if (r == 0) {
    r = FindTarget(dir, target, kLockHold | kStoOpOwnContainer);
    if (r != 0) {
      StoElmLock(e, kLockRelease, nullptr);
    } else {
      r = MoveEntry(dir, e, target, kStoKindDir, 4);
      StoElmLock(target, kLockRelease | kStoOpOwnContainer, nullptr);
    }
  }
  ReqNetTransEnd(dir->req, r != 0);
  return r;
}

int StoDirMoveBin(cDbaStoDir* dir, cDbaStoBin* e, cDbaStoDir* target) {
  StoBind(e, dir);
  // The caller must hold the binary's change lock; without it the move ends before a transaction
  // is opened.
  int r = StoElmProbe(e, kLockChange);
  if (r != 0) return r;
  r = ReqNetTransBegin(dir->req);
  if (r != 0) return r;
  r = StoDirFind(dir, e, 0);
  if (r == 0) r = FindTarget(dir, target, kStoOpOwnContainer);
  if (r == 0) r = MoveEntry(dir, e, target, kStoKindDir, 1);
  ReqNetTransEnd(dir->req, r != 0);
  return r;
}

// ---- delete and clear ----

int StoDirDeleteObj(cDbaStoDir* dir, cDbaStoObj* e) {
  int r = StoDirFind(dir, e, kLockChange | kStoOpRefuseProtected);
  if (r != 0) return r;
  r = ReqNetTransBegin(e->req);
  if (r != 0) return r;
  r = KeyDelete(e, dir->id);
  // The entry and its content go in one transaction, so a failed content delete brings the entry
  // back.
  if (r == 0) r = e->DeleteContent();
  ReqNetTransEnd(e->req, r != 0);
  return r;
}

// Only the entry is deleted, as there is no separate content step for a text.
int StoDirDeleteText(cDbaStoDir* dir, cDbaStoStr* e) {
  int r = StoDirFind(dir, e, kLockChange | kStoOpRefuseProtected);
  if (r != 0) return r;
  r = ReqNetTransBegin(e->req);
  if (r != 0) return r;
  r = KeyDelete(e, dir->id);
  ReqNetTransEnd(e->req, r != 0);
  return r;
}

int StoDirDeleteDir(cDbaStoDir* container, cDbaStoDir* e, bool withContent) {
  StoBind(e, container);
  int held = 0;
  int r = StoElmLock(container, kHoldProbe, &held);
  if (r != 0) return r;
  r = StoDirFind(container, e, kLockDelete | kStoOpRefuseProtected);
  if (r != 0) {
    Unhold(container, held);
    return r;
  }
  // Without withContent nothing is cleared and the emptiness test alone decides.
  const bool cleared = !withContent || StoDirClearContent(e) == 1;
  bool empty = true;
  // One first-entry search for each kind is enough; a single hit makes the directory count as not
  // empty.
  for (uint8_t kind : {kStoKindDir, kStoKindObj, kStoKindItem}) {
    cProbe first(kind);
    if (StoDirFind(e, &first, kStoFindFirst) == 0) empty = false;
  }
  if (empty && cleared) {
    r = ReqNetTransBegin(e->req);
    if (r == 0) {
      r = KeyDelete(e, container->id);
      if (r == 0) r = BackLinkDelete(e, e->name);
      ReqNetTransEnd(e->req, r != 0);
    }
  } else {
    // Gives up the delete lock. Contents already deleted by the clearing are not restored here,
    // since that work was done outside this transaction.
    ReadLocked(e, 0);
    r = kStoErrNotEmpty;
  }
  Unhold(container, held);
  return r;
}

int StoDirDeleteDirByName(cDbaStoDir* container, const char* name, bool withContent) {
  cDbaStoDir d(name);
  return StoDirDeleteDir(container, &d, withContent);
}

namespace {

// Walks the elements of one kind in dir, deleting each; after a failed
// delete the walk steps on from the element, after a successful one it
// reads from its key, which now delivers the next one.
template <typename Elm, typename Del>
bool DeleteAll(cDbaStoDir* dir, Del del) {
  bool all = true;
  Elm e;
  int r = StoDirFind(dir, &e, kStoFindFirst);
  while (r == 0) {
    Elm next;
    // The name is saved before del runs, because the walk goes on from it whatever del does to e.
    // With a, b, c: after deleting a, an exact read of "a" delivers b; if b cannot be deleted, the
    // step after "b" delivers c.
    next.SetName(e.name);
    if (del(&e) != 0) {
      all = false;
      r = StoDirFind(dir, &next, kStoFindNext);
    } else {
      r = StoDirFind(dir, &next, kStoFindExact);
      if (r > 0 && r < kStoNone) r = 0;   // the next one, read in place of the deleted key
      else if (r == 0) r = kStoNone;   // it was not deleted after all
    }
    // These fields are enough to go on: the directory, object and text deletes look the element up
    // again by name and fill in the rest.
    e.SetName(next.name);
    e.id = next.id;
    e.container = next.container;
    e.flags = next.flags;
  }
  return all;
}

}  // namespace

int StoDirClearContent(cDbaStoDir* dir) {
  // Subdirectories are deleted with their contents, so this function and StoDirDeleteDir call each
  // other down the tree.
  bool all = DeleteAll<cDbaStoDir>(dir, [&](cDbaStoDir* d) { return StoDirDeleteDir(dir, d, true); });
  // The file number decides which item kind can lie here. The &= lets the item walk run even when
  // a directory could not be deleted.
  if (File(dir) == kStoFileObjects)
    all &= DeleteAll<cDbaStoObj>(dir, [&](cDbaStoObj* o) { return StoDirDeleteObj(dir, o); });
  else if (File(dir) == kStoFileTexts)
    all &= DeleteAll<cDbaStoStr>(dir, [&](cDbaStoStr* t) { return StoDirDeleteText(dir, t); });
  else
    all &= DeleteAll<cDbaStoBin>(dir, [&](cDbaStoBin* b) { return StoDirDeleteBin(dir, b, false); });
  return all ? 1 : 0;
}

// The result tells only about the lock; whether something stayed is known from StoDirClearContent
// alone.
int StoDirClear(cDbaStoDir* dir) {
  const int r = StoElmLock(dir, kLockHold, nullptr);
  if (r != 0) return r;
  StoDirClearContent(dir);
  StoElmLock(dir, kLockRelease, nullptr);
  return r;
}

// ---- paths ----

namespace {

// The root is made up here without a request, as it has no entry of its own.
void Root(DbaStoHandle* h, cDbaStoDir* out) {
  out->req = h->req;
  out->handle = h;
  out->SetName("");
  out->id = out->container = 0;
  out->flags = 0;
}

// Splits path at its last backslash: the directory part (with the
// backslash) and the last component.
bool SplitLast(const char* path, std::string* dirPart, std::string* last) {
  if (path == nullptr) return false;
  const char* s = std::strrchr(path, '\\');
  if (s == nullptr) return false;
  // The backslash stays with the directory part: "\x" splits into "\" and "x", and StoPathResolve
  // would refuse an empty path.
  dirPart->assign(path, size_t(s - path) + 1);
  last->assign(s + 1);
  return true;
}

}  // namespace

int StoPathResolve(DbaStoHandle* h, cDbaStoDir* out, const char* path) {
  // out starts as the root and serves as the current directory during the walk, so after a failure
  // it holds the last directory reached.
  Root(h, out);
  if (path == nullptr || path[0] != '\\') return kStoNone;
  const char* p = path;
  while (*p == '\\') {
    ++p;
    if (*p == 0) return 0;   // "\" or a trailing backslash
    const char* end = std::strchr(p, '\\');
    const size_t len = end != nullptr ? size_t(end - p) : std::strlen(p);
    // Two backslashes in a row make an empty component, which is refused.
    if (len == 0) return kStoNone;
    char comp[kStoNameMax + 1] = {};
    // Longer components are cut to kStoNameMax; the zeroed array supplies the end mark.
    std::memcpy(comp, p, len < kStoNameMax ? len : kStoNameMax);
    cDbaStoDir d(out->id, comp);
    const int r = StoDirFind(out, &d, 0);
    if (r != 0) return r;
    // d is searched in out, so out can only take over its values after the find. For "\a\b", a is
    // found under id 0 and b under a's id.
    out->SetName(d.name);
    out->id = d.id;
    out->container = d.container;
    out->flags = d.flags;
    std::memcpy(out->comment, d.comment, sizeof out->comment);
    p += len;
  }
  return *p == 0 ? 0 : kStoNone;
}

int StoPathFindBin(DbaStoHandle* h, cDbaStoBin* out, const char* path, uint32_t flags) {
  std::string dirPart, last;
  if (!SplitLast(path, &dirPart, &last)) return kStoNone;
  cDbaStoDir dir;
  int r = StoPathResolve(h, &dir, dirPart.c_str());
  if (r != 0) return r;
  // The name is set after the directory is resolved, and flags may ask StoDirFind to lock the
  // binary as well.
  out->SetName(last.c_str());
  return StoDirFind(&dir, out, flags);
}

int StoPathFindObjIn(DbaStoHandle* h, cDbaStoObj* out, const char* dirPath, const char* name,
                     uint32_t flags) {
  cDbaStoDir dir;
  int r = StoPathResolve(h, &dir, dirPath);
  if (r != 0) return r;
  out->SetName(name);
  return StoDirFind(&dir, out, flags);
}

int StoPathFindObj(DbaStoHandle* h, cDbaStoObj* out, const char* path) {
  std::string dirPart, last;
  if (!SplitLast(path, &dirPart, &last)) return kStoNone;
  return StoPathFindObjIn(h, out, dirPart.c_str(), last.c_str(), 0);
}

int StoPathOpenObj(DbaStoHandle* h, cDbaStoObj* out, const char* dirPath, const char* name,
                   uint32_t flags, uint32_t formatVersion, uint16_t* contentType) {
  // The content is opened only after the find, and any lock asked for in flags, succeeded.
  const int r = StoPathFindObjIn(h, out, dirPath, name, flags);
  if (r != 0) return r;
  return out->OpenRead(formatVersion, contentType, 0);
}

int StoPathCreateObj(DbaStoHandle* h, cDbaStoObj* obj, const char* dirPath, const char* name,
                     uint32_t attrA, uint32_t formatVersion, uint16_t contentType,
                     bool compressed) {
  cDbaStoDir dir;
  int r = StoPathResolve(h, &dir, dirPath);
  if (r != 0) return r;
  if (name != nullptr && name[0] != 0) {
    obj->SetName(name);
    // An existing object of that name is opened for writing and keeps its own attrA and flags;
    // only a new one takes attrA.
    r = StoDirFind(&dir, obj, 0);
    if (r != 0) {
      // Set again because a failed find may have read the following entry into obj, name included.
      obj->SetName(name);
      obj->attrA = attrA;
      obj->flags = 0;
      r = StoDirCreateObj(&dir, obj, 0);
    }
    if (r != 0) return r;
    return obj->OpenWrite(formatVersion, contentType, 0, compressed);
  }
  // A null or empty name gives an object with a generated name, and its content is written
  // uncompressed.
  r = StoDirCreateObjTemp(&dir, obj, 0);
  if (r != 0) return r;
  return obj->OpenWrite(formatVersion, contentType, 0, false);
}
