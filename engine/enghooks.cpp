// enghooks.cpp - the installed hook tables of the parts built later.
#include "engine/enghooks.h"

#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/reclock.h"
#include "engine/seglock.h"
#include "engine/structdict.h"
#include "engine/txlog.h"

// Static initialization leaves every pointer null before any code runs, so a part that was never
// installed reads as absent.
EngTxLogHooks gEngTxLog{};
EngSegLockHooks gEngSegLock{};
EngFreeSpaceHooks gEngFreeSpace{};
EngFileTableHooks gEngFileTable{};
EngDiagnosisHooks gEngDiagnosis{};
EngHsbHooks gEngHsb{};
EngSessionHooks gEngSession{};
EngSysRecHooks gEngSysRec{};

namespace {

// Replaces the whole table and merges nothing: a member left null in h also clears the pointer
// installed earlier. The copy is a plain struct assignment, so a thread calling through the table
// meanwhile could see old and new pointers mixed.
template <typename T>
void Install(T* slot, const T* h) {
  *slot = h ? *h : T{};
}

}  // namespace

void EngSetTxLogHooks(const EngTxLogHooks* h) { Install(&gEngTxLog, h); }
void EngSetSegLockHooks(const EngSegLockHooks* h) { Install(&gEngSegLock, h); }
void EngSetFreeSpaceHooks(const EngFreeSpaceHooks* h) { Install(&gEngFreeSpace, h); }
void EngSetFileTableHooks(const EngFileTableHooks* h) { Install(&gEngFileTable, h); }
void EngSetDiagnosisHooks(const EngDiagnosisHooks* h) { Install(&gEngDiagnosis, h); }
void EngSetHsbHooks(const EngHsbHooks* h) { Install(&gEngHsb, h); }
void EngSetSessionHooks(const EngSessionHooks* h) { Install(&gEngSession, h); }
void EngSetSysRecHooks(const EngSysRecHooks* h) { Install(&gEngSysRec, h); }

// Takes no area because the tables are global to the process and shared by all areas.
void EngInstallParts() {
  TxLogInstall();
  SegLockInstall();
  SegFreeMgrInstall();
  FileTableInstall();
  StructInstall();
  RecLockInstall();
}
