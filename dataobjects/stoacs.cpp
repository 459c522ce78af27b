// stoacs.cpp - accesses and the session store set.
#include "dataobjects/stoacs.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "dataobjects/stobin.h"
#include "dataobjects/stocon.h"
#include "dataobjects/stodir.h"

namespace {

// Builds the accesses through which a session reaches its stores, and keeps the set of them: one
// database, one library and a row of file slots. An access ties a connection to a request block,
// three file handles and their root directories; SetUp wires these together and its result decides
// whether the opener keeps the access. The database access owns its connection, while library and
// file accesses borrow one from the local manager and give it back on closing. Current and
// selector change together, so that closing a store never leaves the set pointing at it.
cDbaStoAcs* MakeShared(cDbaStoConBase* con) {
  if (con == nullptr) return nullptr;
  auto* a = new (std::nothrow) cDbaStoAcs(con, true);
  if (a != nullptr && a->SetUpResult() != 0) {
    a->con = nullptr;   // the caller releases the reference
    delete a;
    a = nullptr;
  }
  return a;
}

// The connection is read out first because the access is gone after the delete, and released last
// because the destructor still works through it.
void ReleaseShared(cDbaStoAcs* a, bool isDefault) {
  if (a == nullptr) return;
  cDbaStoConBase* con = a->con;
  delete a;
  if (isDefault) StoLocalMgrReleaseDefault();
  else StoLocalMgrRelease(static_cast<cDbaStoConLocal*>(con));
}

}  // namespace

cDbaStoAcs::cDbaStoAcs(cDbaStoConBase* owned) : con(owned) { SetUp(); }

cDbaStoAcs::cDbaStoAcs(cDbaStoConBase* s, bool isShared) : shared(isShared), con(s) { SetUp(); }

// Keeps its own copy of t, so the caller's string may go away afterwards. Without a connection
// SetUp is not run.
cDbaStoAcs::cDbaStoAcs(SrvSession* s, int32_t v, const char* t) : session(s), value(v) {
  con = new (std::nothrow) cDbaStoConCClient(0, s);
  if (t != nullptr) {
    text = new (std::nothrow) char[std::strlen(t) + 1];
    if (text != nullptr) std::strcpy(text, t);
  }
  if (con != nullptr) SetUp();
}

// Stops at the first handle that fails and leaves that error in setUp_, which callers read through
// SetUpResult.
void cDbaStoAcs::SetUp() {
  ReqNetInit(&req, con);
  // A read-only store (shared) cannot make what it lacks.
  int r = StoHandleInit(&objects, &req, kStoFileObjects, kStoFileContent, !shared);
  if (r == 0) r = StoHandleInit(&binaries, &req, kStoFileBinaries, 0, !shared);
  if (r == 0) r = StoHandleInit(&texts, &req, kStoFileTexts, 0, !shared);
  if (r != 0) {
    setUp_ = r;
    return;
  }
  auto* binRoot = new (std::nothrow) cDbaStoDir;
  auto* textRoot = new (std::nothrow) cDbaStoDir;
  workText = new (std::nothrow) cDbaStoStr;
  // Only the two roots are locals and need deleting here; workText is a member and goes with the
  // destructor.
  if (binRoot == nullptr || textRoot == nullptr || workText == nullptr) {
    delete binRoot;
    delete textRoot;
    setUp_ = kStoErrNoMemory;
    return;
  }
  // Both roots hold addresses of members of this object, so an access must stay where it was
  // constructed.
  binRoot->req = textRoot->req = &req;
  binRoot->handle = &binaries;
  textRoot->handle = &texts;
  binRoot->workDir = new (std::nothrow) cDbaStoDir;
  binRoot->workBin = new (std::nothrow) cDbaStoBin;
  textRoot->workText = new (std::nothrow) cDbaStoStr;
  binaries.owned = binRoot;
  texts.owned = textRoot;
  textDir = new (std::nothrow) cDbaStoDir;
  if (textDir != nullptr && StoPathResolve(&texts, textDir, "\\DE") != 0) {
    delete textDir;   // no text directory: not an error
    textDir = nullptr;
  }
  setUp_ = 0;
}

// Tears down in reverse order of dependence: the handles use req, and req uses con, so con goes
// last and only when it is not borrowed.
cDbaStoAcs::~cDbaStoAcs() {
  delete workText;
  delete textDir;
  StoHandleDone(&objects);
  StoHandleDone(&binaries);
  StoHandleDone(&texts);
  ReqNetDestroy(&req);
  if (!shared) delete con;
  delete[] text;
}

// Looks the text up by its number as eight lowercase hex digits: 6699 gives "00001a2b". The result
// comes from workText, which the next call reuses, so take what you need before calling again.
const char* StoTextByNumber(cDbaStoAcs* a, uint32_t number) {
  if (a == nullptr || a->textDir == nullptr || a->workText == nullptr) return nullptr;
  char name[16];
  std::snprintf(name, sizeof name, "%08x", unsigned(number));
  a->workText->SetName(name);
  if (StoDirFind(a->textDir, a->workText, 0) != 0) return nullptr;
  return a->workText->Text();
}

// ---- the store set ----

void StoSessionInit(DbaStoSessionSet* set) { *set = DbaStoSessionSet{}; }

void StoSessionDone(DbaStoSessionSet* set) {
  StoSessionCloseDb(set);
  StoSessionCloseLib(set);
  for (cDbaStoAcs*& f : set->files) {
    if (f != nullptr) StoSessionCloseFile(set, f->con->Number());
  }
  set->current = nullptr;
  set->selector = -1;
}

// Returns 0 for a database that is already open too, leaving the selection as it was.
int StoSessionOpenDb(DbaStoSessionSet* set, SrvSession* s) {
  if (set->db != nullptr || s == nullptr) return 0;
  auto* con = new (std::nothrow) cDbaStoConCClient(0, s);
  if (con == nullptr) return 0;
  auto* a = new (std::nothrow) cDbaStoAcs(static_cast<cDbaStoConBase*>(con));
  if (a == nullptr) {
    delete con;
    return 0;
  }
  int r = a->SetUpResult();
  for (uint16_t file : {kStoFileProcs, kStoFileTexts}) {
    uint16_t tree = 0;
    int positive = 0;
    // The checks run left to right, so no request is sent after a failed setup. The create's
    // result is not kept: r stays the setup result.
    if (r == 0 && ReqNetFileStatus(&a->req, file, 0, &tree, &positive) == 0 && tree == 0 &&
        ReqNetFileExists(&a->req, file) == 0)
      ReqNetFileCreate(&a->req, file, 0);
  }
  if (r != 0) {
    delete a;
    return 0;
  }
  set->db = set->first = a;
  set->current = a;
  set->selector = kStoSelDb;
  return 1;
}

int StoSessionOpenLib(DbaStoSessionSet* set) {
  if (set->lib == nullptr) {
    cDbaStoConLocal* con = StoLocalMgrGetDefault();
    if (con == nullptr) return 0;
    set->lib = MakeShared(con);
    if (set->lib == nullptr) {
      // No access took over the reference, so it is given back here.
      StoLocalMgrReleaseDefault();
      return 0;
    }
  }
  set->current = set->lib;
  set->selector = kStoSelLib;
  return 1;
}

// Returns the connection's number, which later selects or closes the store; the current store
// stays as it is. A path that cannot be opened is tried once per empty slot before 0 is returned.
int StoSessionOpenFile(DbaStoSessionSet* set, const char* path) {
  for (cDbaStoAcs*& f : set->files) {
    if (f != nullptr) continue;
    cDbaStoConLocal* con = StoLocalMgrGetNamed(path);
    if (con == nullptr) continue;
    f = MakeShared(con);
    if (f == nullptr) {
      StoLocalMgrRelease(con);
      continue;   // the next empty slot tries again
    }
    return con->Number();
  }
  return 0;
}

namespace {

// After the current store closed: the database when open, else none.
void Reselect(DbaStoSessionSet* set, cDbaStoAcs* closing) {
  // Closing a store that is not current leaves the selection alone.
  if (set->current != closing) return;
  if (set->db != nullptr && set->db != closing) {
    set->current = set->db;
    set->selector = kStoSelDb;
  } else {
    set->current = nullptr;
    set->selector = -1;
  }
}

}  // namespace

void StoSessionCloseDb(DbaStoSessionSet* set) {
  cDbaStoAcs* a = set->db;
  if (a == nullptr) return;
  // Unlike Reselect this falls back to the library; with none open nothing is current, even if
  // file stores are.
  if (set->current == a) {   // the library becomes current, open or not
    set->current = set->lib;
    set->selector = set->lib != nullptr ? kStoSelLib : -1;
  }
  set->db = set->first = nullptr;
  delete a;
}

void StoSessionCloseLib(DbaStoSessionSet* set) {
  cDbaStoAcs* a = set->lib;
  if (a == nullptr) return;
  Reselect(set, a);
  set->lib = nullptr;
  ReleaseShared(a, true);
}

void StoSessionCloseFile(DbaStoSessionSet* set, int number) {
  for (cDbaStoAcs*& f : set->files) {
    if (f == nullptr || f->con->Number() != number) continue;
    cDbaStoAcs* a = f;
    Reselect(set, a);
    // f refers to the slot itself, so this frees it for the next open, while a keeps the access
    // for the release.
    f = nullptr;
    ReleaseShared(a, false);
    return;
  }
}

namespace {

// The two fixed selectors are tested before the file numbers. Null means that store is not open.
cDbaStoAcs* Find(DbaStoSessionSet* set, int selector) {
  if (selector == kStoSelDb) return set->db;
  if (selector == kStoSelLib) return set->lib;
  for (cDbaStoAcs* f : set->files)
    if (f != nullptr && f->con->Number() == selector) return f;
  return nullptr;
}

}  // namespace

// The block lies inside the access, so the pointer ends with the closing of that store.
DbaReqBlock* StoSessionReq(DbaStoSessionSet* set, int selector) {
  cDbaStoAcs* a = Find(set, selector);
  return a != nullptr ? &a->req : nullptr;
}

// A selector without an open store returns 0 and keeps the previous selection.
int StoSessionSelect(DbaStoSessionSet* set, int selector) {
  cDbaStoAcs* a = Find(set, selector);
  if (a == nullptr) return 0;
  set->current = a;
  set->selector = selector;
  return 1;
}
