// stocon.h - storage connections: what carries a network-order request
// block (reqnet.h) to an answer. cDbaStoConCClient hands it to the
// dispatcher's byte-swapping entry on a session of this server;
// cDbaStoConLocal answers the three reads stored procedures and objects
// need (118, 130, 131) straight from a closed area's files, with its own
// segment cache. One process-wide manager shares the local connections.
// Owns: the local store's files, frames and root tables; the manager's
// default connection, its list of named ones and their references.
// Not here: building the requests (reqnet.h), the handlers behind
// SrvReqCallNet (server/dispatch.h).
//
// Lock order: the manager's mutex, then a connection's mutex. A local
// connection's requests are serialised by its own mutex; an in-process
// connection runs on the thread that owns its session.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/areafmt.h"
#include "engine/treenode.h"
#include "foundation/lists.h"
#include "platform/pf_file.h"
#include "platform/pf_handle.h"

struct DbaReqBlock;
struct SrvSession;

// Results of the local store's open.
inline constexpr int kStoConErrOpen = -1003;      // a file is open, or no path
inline constexpr int kStoConErrFormat = -1002;    // not an area file of format 'E' (or
                                                  // further files without a name)
// Transmit of a mode nothing answers in process (an interim reply is never
// sent there): the exchange fails at once.
inline constexpr int kStoConErrNoReply = -1;

// Statuses of the local store (host order).
inline constexpr uint16_t kStoStNotFound = 0x0300;   // another entry delivered
inline constexpr uint16_t kStoStEmpty = 0x0B00;      // no entry (no tree, damage, empty)
inline constexpr uint16_t kStoStNoGreater = 0x4300;  // nothing at or after the key
inline constexpr uint16_t kStoStEnd = 0x8300;        // no entry in the step's direction
inline constexpr uint16_t kStoStBadCommand = 11;     // any command but 118, 130, 131

class cDbaStoConBase {
 public:
  explicit cDbaStoConBase(int number) : number_(number) {}
  cDbaStoConBase(const cDbaStoConBase&) = delete;
  cDbaStoConBase& operator=(const cDbaStoConBase&) = delete;
  virtual ~cDbaStoConBase() = default;

  // Executes the request in b as command with dataLen data bytes: mode 1
  // sends (length 32 + dataLen and the command put into the header) and
  // replaces b's message with the reply, 2 replaces it with the next reply
  // without sending, 0 sends and keeps no reply. Afterwards the status is
  // in host order, every other header field in network order. 0, or a
  // negative code when the exchange itself failed.
  virtual int Transmit(DbaReqBlock* b, uint8_t command, uint32_t dataLen, int mode) = 0;
  // The identity request blocks put into their headers.
  virtual void GetIdentity(uint16_t* userId, uint16_t* slot, const char** text, int32_t* value1,
                           int32_t* value2) = 0;
  // The wait between two tries of a request the server answered with 251:
  // 0 after ms, or 1 when the waiter must stop (a connection may end the
  // calling session instead of returning).
  virtual int Pause(uint32_t ms);

  int Number() const { return number_; }

 private:
  int number_;   // 0 in process, 1 the default local store, 2... named
};

// The in-process client connection on session s (not owned; the caller
// owns s and runs on its thread).
class cDbaStoConCClient : public cDbaStoConBase {
 public:
  cDbaStoConCClient(int number, SrvSession* s) : cDbaStoConBase(number), s_(s) {}

  // Through SrvReqCallNet on s, never into the engine directly. Mode 2
  // gives kStoConErrNoReply at once.
  int Transmit(DbaReqBlock* b, uint8_t command, uint32_t dataLen, int mode) override;
  // s's user number, slot and user name; the values are left unchanged.
  void GetIdentity(uint16_t* userId, uint16_t* slot, const char** text, int32_t* value1,
                   int32_t* value2) override;
  // Woken early when s is to end; it then ends (SrvSesAbort).
  int Pause(uint32_t ms) override;

  SrvSession* Session() const { return s_; }

 private:
  SrvSession* s_;
};

// The local read-only store of one closed area.
class cDbaStoConLocal : public cDbaStoConBase, public cListElmDL {
 public:
  static constexpr uint32_t kFrames = 4096;

  explicit cDbaStoConLocal(int number);
  // Also opens path (see Open; the result in OpenResult()).
  cDbaStoConLocal(int number, const char* path);
  ~cDbaStoConLocal() override;

  // Opens the area at path read-only, others may read (an area a server
  // has open for writing is refused with -32): 0, kStoConErrOpen,
  // kStoConErrFormat, or minus the Windows error of an open. An area of
  // several files is read by its end table: file N beside path with its
  // last character (the '1' of ".ca1") replaced by N; a name without that
  // '1' is refused with kStoConErrFormat.
  int Open(const char* path);
  void Close();
  // Close and Open of path in one step under the connection's mutex, so a
  // request of another thread sees the old files or the new ones.
  int Reopen(const char* path);
  int OpenResult() const { return openResult_; }
  bool IsOpen() const { return files_[0] != kSysNullHandle; }
  const char* Path() const { return path_.c_str(); }
  const PfFileId& FileId() const { return id_; }

  // 118, 130, 131 from the files (status in host order); status 11 for any
  // other command. Under the connection's mutex.
  int Transmit(DbaReqBlock* b, uint8_t command, uint32_t dataLen, int mode) override;
  // User 1, slot 1, text "?", values 0 and 0.
  void GetIdentity(uint16_t* userId, uint16_t* slot, const char** text, int32_t* value1,
                   int32_t* value2) override;

  // References, under the manager's mutex.
  int refs = 0;

  // For the bench: segment lookup by a linear search of the frames
  // instead of the hash (both keep the LRU order).
  void SetLinearLookup(bool on) { linear_ = on; }
  // Segments read from the files since the open (cache misses), and
  // whether seg has a frame now: for tests and the bench.
  uint64_t Reads() const { return reads_; }
  bool Cached(uint32_t seg) const { return bySeg_.count(seg) != 0; }

  // A frame and what the node check found in it when it was read: the
  // entry offsets (count < 0: the node is damaged).
  class lcCacheElm : public cListElmDL {
   public:
    uint8_t* frame = nullptr;
    int64_t seg = -1;   // -1 empty
    int32_t count = -1;
    uint32_t used = 0;
    bool leaf = false;
    uint16_t off[kTreeStoredIndexMax];
  };

  // The last delivered entry, where 131 goes on from.
  struct Position {
    uint32_t seg = 0;     // 0: none
    uint32_t index = 0;   // entry index in the leaf
    uint16_t file = 0;
  };

 private:
  struct Hit;
  lcCacheElm* Segment(uint32_t seg);
  const uint8_t* Node(uint32_t seg, uint16_t tree, cTreeNodeIndex* ix);
  uint32_t Root(uint16_t file) const;
  void BuildRoots();
  bool Descend(uint16_t file, const uint8_t* key, uint32_t klen, Hit* h);
  int Settle(uint16_t file, Hit* h);
  uint32_t Deliver(DbaReqBlock* b, uint16_t file, const Hit& h);
  uint32_t Read(DbaReqBlock* b, uint16_t file, uint16_t* status);
  uint32_t Step(DbaReqBlock* b, uint16_t file, int32_t step, uint16_t* status);
  void CloseLocked();

  std::string path_;
  uint32_t segCount_ = 0;           // segments the files hold: every walk's bound
  PfFileId id_;
  int openResult_ = kStoConErrOpen;
  tSysHandle files_[kAreaMaxFiles] = {};
  SrvAreaHeader hdr_{};
  uint8_t* frames_ = nullptr;        // kFrames x 2048, one allocation
  lcCacheElm* elms_ = nullptr;       // kFrames
  cListDL lru_;                      // most recently used first
  std::unordered_map<uint32_t, lcCacheElm*> bySeg_;
  bool linear_ = false;
  uint64_t reads_ = 0;
  tSysHandle mu_;
  std::vector<uint32_t> userRoots_;  // index = file number
  std::vector<uint32_t> sysRoots_;   // index = file number - 65000
  Position pos_;
};

// ---- the manager (one per process) ----

// Creates the manager with the default store's path; null: the server
// directory + "t52_serv". 0, or -1 when it exists already or resources are
// refused.
int StoLocalMgrCreate(const char* path);
// Releases every connection (named and default) and the manager.
void StoLocalMgrDestroy();
// The default connection (number 1), opened on first use; null when its
// file cannot be opened (tried again on the next call). One reference.
cDbaStoConLocal* StoLocalMgrGetDefault();
void StoLocalMgrReleaseDefault();
// The connection of the area file at path, shared by every name of the
// same file (device and inode); a new one gets the next number from 2.
// Null when it cannot be opened. One reference.
cDbaStoConLocal* StoLocalMgrGetNamed(const char* path);
// One reference less; the last one closes and frees c.
void StoLocalMgrRelease(cDbaStoConLocal* c);
// Closes the default connection's files and opens them again (after the
// library file was replaced): the open's result, or -1 without one.
int StoLocalMgrReopen();

// A new own id from file's running number (counter operation 8): *id its
// absolute value. 0, or the request's failure (then *id is 0).
int StoNewId(DbaReqBlock* b, uint16_t file, uint32_t* id);
