// diagkeys.cpp - the key analysis of a diagnosis run: every active key
// tree of the data structure made to agree with its file's records, both
// ways (each readable record has its key entry; each key entry names a
// readable record with exactly that entry), with the file's and the key's
// extra counters.
// Works through the trees in transaction levels that commit every few
// thousand private copies, as the key rebuild does.
#include <cstring>
#include <string>
#include <vector>

#include "engine/btree.h"
#include "engine/diagintern.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/reckey.h"
#include "engine/record.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/structdict.h"
#include "engine/structfmt.h"
#include "engine/treenode.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

uint32_t EntrySize(const uint8_t* e) { return kTreeEntryHead + TreeGet16(e + 1); }

// File counters: incomplete records, deleted defective records, deleted
// fragments. Key counters: inserted keys, deleted keys, value collisions.
struct Extra {
  uint32_t v[3] = {0, 0, 0};
};

struct Analysis {
  SrvInstance* a;
  SrvSession* s;
  DgnResult* r;
  uint32_t half;

  void Commit() {
    DgnCommitIfFull(s, half);
  }

  // Deletes every stored part of record id.
  void DeleteParts(uint16_t tree, const uint8_t id[kRecIdSize]) {
    uint8_t from[kRecPartKeyLen] = {};
    std::memcpy(from, id, kRecIdSize);
    for (;;) {
      DgnPutKey(s, from, kRecPartKeyLen);
      const int st = TreeFind(s, tree, 0, kTreeLockNone);
      const uint8_t* e = Payload(s);
      if ((st != kTreeOk && st != kTreeNotFound) || e[0] != kRecPartKeyLen ||
          std::memcmp(e + kTreeEntryHead, id, kRecIdSize) != 0)
        break;
      uint8_t key[kRecPartKeyLen];
      std::memcpy(key, e + kTreeEntryHead, kRecPartKeyLen);
      SegUnLock(s, -1);
      DgnPutKey(s, key, kRecPartKeyLen);
      if (TreeRemove(s, tree, 0) != kTreeOk) break;
      SegUnLock(s, -1);
    }
    SegUnLock(s, -1);
  }

  // Makes sure key's tree holds the entry built for the record in s's
  // record buffer: true when it had to be inserted.
  bool EnsureKey(const StructKeyRec* key, const uint8_t id[kRecIdSize], uint32_t* deleted) {
    uint8_t entry[kRecKeyEntryRoom];
    const size_t n = RecKeyEntryBuild(s, key, 0, id, entry);
    DgnPutKey(s, entry + kTreeEntryHead, entry[0]);
    const int st = TreeFind(s, key->tree, 0, kTreeLockNone);
    const uint8_t* e = Payload(s);
    bool present = st == kTreeOk && e[0] == entry[0];
    if (present && std::memcmp(e + EntrySize(e) - kRecIdSize, id, kRecIdSize) != 0) {
      // Another record's entry under this value: this record's goes in.
      SegUnLock(s, -1);
      DgnPutKey(s, entry + kTreeEntryHead, entry[0]);
      TreeRemove(s, key->tree, 0);
      ++*deleted;
      present = false;
    }
    SegUnLock(s, -1);
    if (present) return false;
    std::memcpy(Payload(s), entry, n);
    const bool stored = TreeStore(s, key->tree, 0, kTreeModeInsert) == kTreeOk;
    SegUnLock(s, -1);
    return stored;
  }

  // Records to keys: each readable record's entry in every key's tree.
  uint32_t Records(const StructFileRec* f, const std::vector<const StructKeyRec*>& keys, Extra& fx,
                   std::vector<Extra>& kx) {
    uint32_t records = 0;
    uint8_t from[kTreeMaxKey + 1] = {};
    uint32_t fromLen = kRecPartKeyLen;
    bool first = true;
    uint8_t lastId[kRecIdSize] = {};
    bool haveLast = false;
    for (;;) {
      DgnPutKey(s, from, fromLen);
      const int st = first ? TreeFind(s, f->recordTree, 0, kTreeLockNone)
                           : TreeFindNext(s, f->recordTree, 0, kTreeLockNone, 1);
      first = false;
      const uint8_t* e = Payload(s);
      const bool found = (st == kTreeOk || st == kTreeNotFound) && s->replyLen >= kTreeEntryHead + kRecPartKeyLen;
      if (!found) break;
      const uint32_t klen = e[0];
      uint8_t key[kTreeMaxKey + 1] = {};
      std::memcpy(key, e + kTreeEntryHead, klen);
      SegUnLock(s, -1);
      DgnProgressStep(a, s, r, keys.size());
      if (klen != kRecPartKeyLen) {
        // Not a part's key: no record holds it, so the walk only passes it.
        std::memcpy(from, key, klen);
        fromLen = klen;
        continue;
      }
      std::memcpy(from, key, kRecPartKeyLen);
      fromLen = kRecPartKeyLen;
      const uint8_t* id = key;
      if (key[kRecIdSize] != 0) {
        // A part without the start of its record (a kept incomplete
        // record's later parts follow its start and are skipped).
        if (haveLast && std::memcmp(lastId, id, kRecIdSize) == 0) continue;
        DgnPutKey(s, key, kRecPartKeyLen);
        TreeRemove(s, f->recordTree, 0);
        SegUnLock(s, -1);
        ++fx.v[2];
        r->corrected = 1;
        Commit();
        continue;
      }
      std::memcpy(lastId, id, kRecIdSize);
      haveLast = true;
      uint32_t parts = 0;
      uint16_t status = 0;
      const int rc = RecReadParts(s, f, id, kTreeLockNone, s->recBuf, &parts, &status);
      SegUnLock(s, -1);
      if (rc == 0 && status == kTreeOk) {
        ++records;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == nullptr) continue;
          if (EnsureKey(keys[i], id, &kx[i].v[1])) {
            ++kx[i].v[0];
            r->corrected = 1;
          }
        }
      } else if (status == kTreeOk && (rc == kRecBadId || rc == kRecBadPartNo)) {
        ++fx.v[0];   // its first parts are there: kept for whoever can mend it
      } else {
        uint8_t copy[kRecIdSize];
        std::memcpy(copy, id, kRecIdSize);
        DeleteParts(f->recordTree, copy);
        ++fx.v[1];
        r->corrected = 1;
      }
      from[kRecIdSize] = 0xFF;   // on after this record's last possible part
      Commit();
    }
    SegUnLock(s, -1);
    return records;
  }

  // Keys to records: every entry of key's tree names a readable record
  // whose entry it is. The keys counted.
  uint32_t Keys(const StructFileRec* f, const StructKeyRec* key, Extra& kx) {
    uint32_t count = 0;
    uint8_t from[kRecKeyEntryRoom] = {};
    uint32_t fromLen = 1;
    bool first = true;
    for (;;) {
      DgnPutKey(s, from, fromLen);
      const int st = first ? TreeFind(s, key->tree, 0, kTreeLockNone)
                           : TreeFindNext(s, key->tree, 0, kTreeLockNone, 1);
      first = false;
      const uint8_t* e = Payload(s);
      if ((st != kTreeOk && st != kTreeNotFound) || s->replyLen < kTreeEntryHead || e[0] == 0) break;
      const uint32_t size = EntrySize(e);
      std::vector<uint8_t> found(e, e + size);
      SegUnLock(s, -1);
      DgnProgressStep(a, s, r, 1);
      fromLen = found[0];
      std::memcpy(from, found.data() + kTreeEntryHead, fromLen);
      bool keep = false;
      if (size >= kTreeEntryHead + kRecIdSize) {
        const uint8_t* id = found.data() + size - kRecIdSize;
        uint32_t parts = 0;
        uint16_t status = 0;
        const int rc = RecReadParts(s, f, id, kTreeLockNone, s->recBuf, &parts, &status);
        SegUnLock(s, -1);
        if (status == kTreeOk && rc != 0) {
          keep = true;   // an incomplete record the other way kept
        } else if (status == kTreeOk) {
          uint8_t want[kRecKeyEntryRoom];
          const size_t n = RecKeyEntryBuild(s, key, 0, id, want);
          keep = n == size && std::memcmp(want, found.data(), n) == 0;
        }
      }
      if (keep) {
        ++count;
        continue;
      }
      DgnPutKey(s, found.data() + kTreeEntryHead, found[0]);
      TreeRemove(s, key->tree, 0);
      SegUnLock(s, -1);
      ++kx.v[1];
      r->corrected = 1;
      Commit();
    }
    SegUnLock(s, -1);
    return count;
  }
};

// As the session sees it: a file it created in its open level counts.
bool HasTree(SrvSession* s, uint16_t file) {
  FileTabEntry e;
  return FileEntry(s, file, &e) && e.root != 0;
}

}  // namespace

int DgnKeyAnalysis(SrvInstance* a, SrvSession* s, DgnResult* r) {
  DgnWork* w = r->work;
  if (w == nullptr) return 0;
  if (w->structure == nullptr || !StructHold(s, 1)) return kDgnNoStructure;
  const StructDict* st = s->structure;
  // The entries were laid out from the scan's structure: a reload since
  // then leaves nothing to analyse against.
  if (st->serial != w->structure->serial || st->files.size() != w->structure->files.size())
    return kDgnNoStructure;
  DgnProgressPhase(a, s, r, 5);
  for (size_t i = 1; i < st->files.size(); ++i) {
    const StructFileRec& f = st->files[i];
    w->total += 2ull * f.keyCount * (w->res.size() > f.recordTree ? w->res[f.recordTree].records : 0);
  }
  Analysis an{a, s, r, (a->eng->cache.frames + 1) / 2};
  // The entries of the structure's files and keys, in the order the scan
  // laid them out; each gets its three extra counters.
  std::vector<uint32_t> extra;
  uint32_t at = w->structIndex;
  SegBOT(s);
  for (size_t i = 1; i < st->files.size() && at < w->statusIndex; ++i) {
    const StructFileRec& f = st->files[i];
    DgnEntry& fe = w->entries[at++];
    std::vector<const StructKeyRec*> keys;
    std::vector<uint32_t> keyAt;
    for (uint32_t k = 1; k <= f.keyCount; ++k) {
      const StructKeyRec* kr = StructKeyOf(st, &f, k);
      if (kr == nullptr) continue;
      keyAt.push_back(at++);
      const bool active = kr->fieldCount != 0 && kr->tree < w->files && HasTree(s, kr->tree);
      keys.push_back(active ? kr : nullptr);
    }
    Extra fx;
    std::vector<Extra> kx(keys.size());
    uint32_t records = 0;
    const bool usable = f.recordTree != 0 && f.recordTree < w->files && HasTree(s, f.recordTree);
    if (usable) records = an.Records(&f, keys, fx, kx);
    fe.value = records;
    fe.flags |= kDgnFlExtra;
    if (fx.v[0] | fx.v[1] | fx.v[2]) fe.flags |= kDgnFlCorrected;
    extra.insert(extra.end(), fx.v, fx.v + 3);
    for (size_t k = 0; k < keys.size(); ++k) {
      DgnEntry& ke = w->entries[keyAt[k]];
      ke.flags |= kDgnFlExtra;
      ke.value = 0;
      if (usable && keys[k] != nullptr) {
        ke.value = an.Keys(&f, keys[k], kx[k]);
        if ((keys[k]->flags & kStructKeyUnique) && ke.value < records) kx[k].v[2] = records - ke.value;
        if (ke.value != records) {
          ke.flags |= kDgnFlDeviating;
          r->state |= kDgnStKeyCounts;
        }
        if (kx[k].v[0] | kx[k].v[1]) ke.flags |= kDgnFlCorrected;
      }
      extra.insert(extra.end(), kx[k].v, kx[k].v + 3);
    }
  }
  SegEOT(s, 0);
  w->extra = std::move(extra);
  uint32_t total = 0;
  for (const DgnEntry& e : w->entries)
    if (e.kind != kDgnKindNone) total += (e.flags & kDgnFlExtra) ? 2 : 1;
  r->totalRecords = total;
  return 0;
}
