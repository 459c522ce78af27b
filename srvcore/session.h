// session.h - SrvSession, the record of one connection or internal session.
// The connection fields come first (conrec.h); the session fields are
// those of the logs, the dispatcher's request in host order and the user
// slot (server/sessions.h); later parts add theirs.
// A session is used by one thread at a time: the thread that runs its
// requests, whose id the area keeps at the session's slot.
#pragma once

#include <atomic>
#include <cstdint>

struct EngSession;
struct BinObjJob;
struct StructDict;
struct RecLockNode;
struct RecSelList;
#include "srvcore/conrec.h"

// Login states: the user log's logout text depends on them.
inline constexpr uint8_t kSrvLoginNone = 0;     // not logged in: no logout line
inline constexpr uint8_t kSrvLoginIn = 1;       // command 0x71 with success
inline constexpr uint8_t kSrvLoginOut = 2;      // command 0x65
inline constexpr uint8_t kSrvLoginError = 3;    // ended by an aborting error

inline constexpr int kSrvUserNameSize = 24;       // identification text 1
inline constexpr int kSrvComputerNameSize = 64;   // identification text 2
// Identification texts 3-7 (command 0x6B), their sizes with the terminator.
inline constexpr int kSrvIdTextCount = 7;
inline constexpr int kSrvIdTextSizes[kSrvIdTextCount] = {24, 64, 64, 24, 24, 64, 64};

// The last entry a tree read delivered, where read next goes on from.
struct SrvTreePos {
  uint16_t tree;       // tree number
  uint32_t root;       // root segment (0: no position)
  uint32_t leaf;       // leaf segment
  uint32_t counter;    // the leaf's update counter when read
  uint16_t offset;     // the entry's offset in the leaf's data part
  uint16_t index;      // and its place among the leaf's entries (where to look first)
  // The frames the root and the leaf were fixed in: hints only, which the
  // cache checks before it takes them (engine/segcache.h).
  int32_t rootFrame;
  int32_t leafFrame;
};

struct SrvSession {
  // ---- connection fields (conrec.h): first, so the record begins with its
  // message buffer ----
  SrvConRec con;
  // ---- session fields ----
  uint16_t slot;           // user slot 0-511 while attached
  uint16_t userId;         // user number 1-65535
  uint8_t loginState;      // kSrvLogin*
  uint8_t command;         // command byte of the request in progress
  int32_t value;           // request value in, reply value out (host order)
  uint16_t status;         // reply status of the request
  char userName[kSrvUserNameSize];           // from the client: any bytes
  char computerName[kSrvComputerNameSize];   // from the client: any bytes
  // The storage engine's per-session state (engine/segcache.h): transaction
  // level, private copies, fixes, wait event. Made by SegSessionInit.
  EngSession* eng;
  // The request in progress in host order: the dispatcher copies the
  // parameters from the header and back; value and status are above.
  int32_t value2;          // second parameter / result value
  uint16_t file;           // file number
  uint16_t key;            // key or length field
  uint8_t paramA;          // parameter byte A
  uint8_t paramB;          // parameter byte B
  uint16_t word;           // option word in, result word out
  uint32_t replyLen;       // reply data length: bytes after the header
  SrvTreePos treePos;      // read next goes on from here (engine/btree.h)

  // ---- the user slot (server/sessions.h); the session's own thread, the
  // slot and counts under the area's users mutex ----
  uint8_t attached;        // 1 once its thread is bound to the slot, 0 after the detach
  uint8_t internal;        // internal session or server job (counts against ProcedureLimit)
  uint8_t slotHeld;        // 1 while the session occupies slot
  uint8_t reserved;        // this session reserved the area exclusively (command 0x66)
  std::atomic<uint8_t> closing;   // the area closes: the session ends at its next wait
  uint32_t clientNo;       // client number: attach value, command 0x72
  uint32_t clientKey;      // client key: attach value2
  uint64_t attachTime;     // area clock at the attach
  std::atomic<uint64_t> lastRequest;   // area clock at the last request; read by 0x6C of others
  // Work buffers of later parts: three of 4096 bytes and one of 2048, one
  // block allocated at the attach, freed at the detach.
  uint8_t* work[3];
  uint8_t* work2k;
  // The request in progress: the bytes received (header included) and
  // whether a handler wants no reply at all (the connection then closes).
  uint32_t reqLen;
  uint8_t noReply;
  // Requests counted while the record-counter flag is set.
  uint8_t reqCountOn;
  uint32_t reqCount;
  // The in-process request interface: the session's own user number and
  // slot, the holder of the record lock the last request met, and the
  // transaction levels begun through that interface and not yet ended.
  uint16_t ownUserId;
  uint16_t ownSlot;
  uint16_t lockHolderId;
  int32_t transDepth;
  // A server job: its block (length field, call text, arguments; NUL
  // after the copied bytes) and the block's length as copied.
  uint8_t* jobBlock;
  uint32_t jobLen;
  // The binary-object job of the block command (engine/binobj.h): made at
  // the attach, freed at the detach.
  BinObjJob* binObj;
  // Identification texts 3-7 (1 and 2 are userName and computerName);
  // written by the session's own thread under the area's users mutex.
  char idText3[64];        // an internal session's host name
  char idText4[24];
  char idText5[24];
  char idText6[64];
  char idText7[64];
  // The data structure it holds (engine/structdict.h; counted in its refs),
  // whether this request holds it, and the buffers sized from it: record
  // buffer and previous image (layout size), assembly buffer.
  StructDict* structure;
  uint8_t structHeld;
  uint8_t* recBuf;
  uint8_t* prevBuf;
  uint8_t* asmBuf;
  // The record being sent in parts (engine/record.h): state 0 idle, 1
  // inserting, 2 updating; its id as stored; the part expected next; the
  // bytes assembled in asmBuf; the parts of the stored record an update
  // replaces.
  uint8_t recState;
  uint8_t recLevel;        // the transaction level the record's parts go into
  uint8_t recNextPart;
  uint16_t recOldParts;
  uint8_t recId[4];
  uint32_t recLen;
  // The record locks the session holds (engine/reclock.h), oldest first;
  // the nodes are touched only under the area's file-table mutex.
  RecLockNode* lockHead;
  RecLockNode* lockTail;
  // The condition lists (engine/recsel.h): A for building result sets, B
  // for reads, the chain C found by id, with its length; the key entry
  // (head and key) the last read, skip or count reached, for 0xA4.
  RecSelList* selA;
  RecSelList* selB;
  RecSelList* selC;
  uint32_t selCCount;
  uint8_t selKey[5 + 255];
};
