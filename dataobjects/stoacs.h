// stoacs.h - stored-object accesses and the session store set: one access
// bundles a connection, its request block and the handles on the object,
// binary and text files of one database; a session's set holds the access
// of its own database, of the procedure library and of up to eight area
// files opened by name, and which of them is current.
// Owns: cDbaStoAcs, DbaStoSessionSet and the StoSession* calls.
// Not here: the connections and the local manager (stocon.h).
//
// Invariants
// 1. An access destroys its connection only when it owns it; the library
//    and file stores hold a reference of the local manager, released when
//    the store closes.
// 2. The current selection always names an open store or none: closing
//    the current store moves it (the database store to the library; the
//    library or a file store to the database when open, else to none).
//
// A set belongs to one execution context and its thread.
#pragma once

#include <cstdint>

#include "dataobjects/reqnet.h"
#include "dataobjects/stoelem.h"
#include "foundation/lists.h"

class cDbaStoConBase;
class cDbaStoStr;
struct SrvSession;

class cDbaStoAcs : public cListElmDL {
 public:
  // On a connection it owns (the session's database).
  explicit cDbaStoAcs(cDbaStoConBase* owned);
  // On a shared connection of the local manager (library, file stores).
  cDbaStoAcs(cDbaStoConBase* shared, bool isShared);
  // On a server session: an in-process connection of its own, the value
  // and a copy of the text kept.
  cDbaStoAcs(SrvSession* s, int32_t value, const char* text);
  ~cDbaStoAcs() override;

  // 0 when the set-up worked (the handles' files exist or were made).
  int SetUpResult() const { return setUp_; }

  bool shared = false;
  cDbaStoConBase* con = nullptr;
  DbaReqBlock req = {};
  DbaStoHandle objects;    // 65010 with content 65011
  DbaStoHandle binaries;   // 65013; owns a root holding a working dir and binary
  DbaStoHandle texts;      // 65009; owns a root holding a working text
  cDbaStoDir* textDir = nullptr;    // "\DE" of 65009, null when absent
  cDbaStoStr* workText = nullptr;
  SrvSession* session = nullptr;
  int32_t value = 0;
  char* text = nullptr;

 private:
  void SetUp();
  int setUp_ = -1;
};

// The text named by number ("%08x") in the access's text directory, or
// null. The pointer lives until the next call on the access.
const char* StoTextByNumber(cDbaStoAcs* a, uint32_t number);

inline constexpr int kStoFileStores = 8;
inline constexpr int kStoSelDb = 0;
inline constexpr int kStoSelLib = 1;

struct DbaStoSessionSet {
  cDbaStoAcs* first = nullptr;   // set and cleared with the database access
  int selector = -1;             // 0 database, 1 library, else a connection number; -1 none
  cDbaStoAcs* current = nullptr;
  cDbaStoAcs* db = nullptr;
  cDbaStoAcs* lib = nullptr;
  cDbaStoAcs* files[kStoFileStores] = {};
};

void StoSessionInit(DbaStoSessionSet* set);
void StoSessionDone(DbaStoSessionSet* set);
// 1, or 0 when it is open already or cannot be made.
int StoSessionOpenDb(DbaStoSessionSet* set, SrvSession* s);
int StoSessionOpenLib(DbaStoSessionSet* set);
// The connection number of the new file store, or 0 when no slot is free
// or no open worked.
int StoSessionOpenFile(DbaStoSessionSet* set, const char* path);
void StoSessionCloseDb(DbaStoSessionSet* set);
void StoSessionCloseLib(DbaStoSessionSet* set);
void StoSessionCloseFile(DbaStoSessionSet* set, int number);
// The request block of the selected store, or null.
DbaReqBlock* StoSessionReq(DbaStoSessionSet* set, int selector);
// 1 and the store becomes current, or 0 when there is none.
int StoSessionSelect(DbaStoSessionSet* set, int selector);
