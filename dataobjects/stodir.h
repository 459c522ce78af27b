// stodir.h - directory and path operations on stored-object elements:
// handles, locks, find, create, rename, move, delete, clear, back links,
// path texts and path resolution, all as network-order requests on the
// handle's request block.
// Owns: the operations of the element files (65010, 65013, 65009).
// Not here: the element layouts (stoelem.h), content (stocontent.h),
// binaries and texts (stobin.h).
//
// Invariants
// 1. An insert, rename, move or directory delete runs in one transaction
//    level of its own and commits only when every step succeeded, so a
//    directory's entry and its back link come and go together.
// 2. A name is unique in its directory across directories and items: a
//    create, rename or move meets an element of the other kind with 6.
// 3. A directory never moves into itself or below itself: the target's back
//    links are walked up to the root first.
// 4. Every walk up the back links stops after kStoDepthMax steps, so a
//    damaged cycle ends with kStoErrLoop instead of running on.
//
// Operations run on the thread that owns the request block's connection.
// Elements found or created through a directory take its request block
// and handle.
#pragma once

#include <cstdint>

#include "dataobjects/stoelem.h"

class cDbaStoObj;
class cDbaStoBin;
class cDbaStoStr;

inline constexpr int kStoErrInside = -1014;   // a directory moved into itself or below

// ---- handles ----
// Binds h to b with the element file and content slot 0, creating each
// file that does not exist (unless create is false: a read-only store).
// 0 or the failure.
int StoHandleInit(DbaStoHandle* h, DbaReqBlock* b, uint16_t elmFile, uint16_t contentFile,
                  bool create = true);
void StoHandleDone(DbaStoHandle* h);   // deletes the owned element
int StoHandleSetContentFile(DbaStoHandle* h, int slot, uint16_t file);   // 0 or -1
// A new own id from the element file's counter: 0 or the failure.
int StoHandleNewId(DbaStoHandle* h, uint32_t* id);
// The user text of b's connection (stamps), cut to 23 characters.
void StoUserText(DbaReqBlock* b, char out[kStoUserMax + 1]);
// Makes e use dir's request block and handle.
void StoBind(cDbaStoElm* e, const cDbaStoElm* dir);

// ---- elements ----
// Locks e by the lock kind of flags (probe and protection as the flags
// say); *held (may be null): 1 when the probe found the lock already this
// session's. 0 or the request result, -1004, -1005.
int StoElmLock(cDbaStoElm* e, uint32_t flags, int* held);
// The probe read only: 0 when the session holds e's lock of that kind.
int StoElmProbe(cDbaStoElm* e, uint32_t flags);
int StoElmSetFlags(cDbaStoElm* e, uint32_t bits, bool set);
void StoElmSetFlagsLocal(cDbaStoElm* e, uint32_t bits, bool set);
int StoElmRewrite(cDbaStoElm* e);
// The directory holding e, from its back link: 0 or 5.
int StoElmContainer(cDbaStoElm* e, cDbaStoDir* out);
// "\dir\...\name" (delete[]), or null when the walk fails.
char* StoElmPathText(cDbaStoElm* e);
// Directories above e (0 at the root), or a negative error.
int StoElmDepth(cDbaStoElm* e);

// ---- directories (dir's own id is the container; 0 the root) ----
int StoDirFind(cDbaStoDir* dir, cDbaStoElm* e, uint32_t flags);
int StoDirFindDir(cDbaStoDir* dir, cDbaStoDir* e, uint32_t flags);
int StoDirFindObj(cDbaStoDir* dir, cDbaStoObj* e, uint32_t flags);
int StoDirFindBin(cDbaStoDir* dir, cDbaStoBin* e, uint32_t flags);
int StoDirFindText(cDbaStoDir* dir, cDbaStoStr* e, uint32_t flags);
// Allocate, find, hand out (also when not found; null without memory).
int StoDirFindDirNew(cDbaStoDir* dir, const char* name, cDbaStoDir** out, uint32_t flags);
int StoDirFindObjNew(cDbaStoDir* dir, const char* name, cDbaStoObj** out, uint32_t flags);
// Inserts e into dir; probeKind is the kind whose element of the same name
// makes the insert fail with 6.
int StoDirInsert(cDbaStoDir* dir, cDbaStoElm* e, uint8_t probeKind, uint32_t flags);
int StoDirCreateDir(cDbaStoDir* dir, cDbaStoDir* e, uint32_t flags);
int StoDirCreateDirNew(cDbaStoDir* dir, const char* name, cDbaStoDir** out, uint32_t flags);
int StoDirCreateObj(cDbaStoDir* dir, cDbaStoObj* e, uint32_t flags);
int StoDirCreateObjNew(cDbaStoDir* dir, const char* name, cDbaStoObj** out, uint32_t flags);
// Under a generated name "~%04x%08x" (user id, local seconds x 64 + try).
int StoDirCreateObjTemp(cDbaStoDir* dir, cDbaStoObj* e, uint32_t flags);
int StoDirCreateObjTempNew(cDbaStoDir* dir, cDbaStoObj** out, uint32_t flags);
int StoDirCreateBin(cDbaStoDir* dir, cDbaStoBin* e, uint32_t flags);
int StoDirCreateText(cDbaStoDir* dir, cDbaStoStr* e, uint32_t flags);
int StoDirRename(cDbaStoDir* dir, cDbaStoElm* e, uint8_t probeKind, const char* newName,
                 uint32_t flags, bool callerHolds);
int StoDirRenameDir(cDbaStoDir* dir, cDbaStoDir* e, const char* newName);
int StoDirRenameObj(cDbaStoDir* dir, cDbaStoObj* e, const char* newName);
int StoDirRenameBin(cDbaStoDir* dir, cDbaStoBin* e, const char* newName);
int StoDirMoveDir(cDbaStoDir* dir, cDbaStoDir* e, cDbaStoDir* target);
int StoDirMoveObj(cDbaStoDir* dir, cDbaStoObj* e, cDbaStoDir* target);
int StoDirMoveBin(cDbaStoDir* dir, cDbaStoBin* e, cDbaStoDir* target);
int StoDirDeleteObj(cDbaStoDir* dir, cDbaStoObj* e);
int StoDirDeleteText(cDbaStoDir* dir, cDbaStoStr* e);
int StoDirDeleteDir(cDbaStoDir* container, cDbaStoDir* e, bool withContent);
int StoDirDeleteDirByName(cDbaStoDir* container, const char* name, bool withContent);
// Locks dir (kind 6), clears it, releases it: the lock result.
int StoDirClear(cDbaStoDir* dir);
// 1 when everything in dir was deleted, 0 when something stayed.
int StoDirClearContent(cDbaStoDir* dir);

// ---- paths ("\a\b", a backslash before every component) ----
int StoPathResolve(DbaStoHandle* h, cDbaStoDir* out, const char* path);
int StoPathFindBin(DbaStoHandle* h, cDbaStoBin* out, const char* path, uint32_t flags);
int StoPathFindObj(DbaStoHandle* h, cDbaStoObj* out, const char* path);
int StoPathFindObjIn(DbaStoHandle* h, cDbaStoObj* out, const char* dirPath, const char* name,
                     uint32_t flags);
int StoPathOpenObj(DbaStoHandle* h, cDbaStoObj* out, const char* dirPath, const char* name,
                   uint32_t flags, uint32_t formatVersion, uint16_t* contentType);
int StoPathCreateObj(DbaStoHandle* h, cDbaStoObj* obj, const char* dirPath, const char* name,
                     uint32_t attrA, uint32_t formatVersion, uint16_t contentType,
                     bool compressed);
