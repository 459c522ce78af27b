// dbclient.h - the database requests of a client, on top of the protocol
// client: the manager's 'c' that moves the connection into an area, the
// attach, the file, tree and transaction commands, and the logout.
// Written from the protocol alone (header fields, the leaf-entry form of
// keys and entries, interim replies), never from the server's code, so a
// test sees what any client sees. One object belongs to one thread; every
// wait has a deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/protoclient.h"

// The leaf-entry form in which keys and entries travel: u8 key length, u16
// body length (key + data, little-endian), two reserved bytes, key, data.
std::string TestEntry(const std::string& key, const std::string& data);
// A key alone (a body of just the key).
inline std::string TestKey(const std::string& key) { return TestEntry(key, ""); }
// The key and data of the entry at the start of payload; false when the
// payload is shorter than the entry it announces.
bool TestEntrySplit(const std::string& payload, std::string* key, std::string* data);

// Command codes of the database path.
namespace testdb {
inline constexpr uint8_t kAttach = 'd';
inline constexpr uint8_t kLogout = 0x65;
inline constexpr uint8_t kEcho = 0x51;
inline constexpr uint8_t kFileExists = 0x76;
inline constexpr uint8_t kFileCreate = 0x78;
inline constexpr uint8_t kFileLock = 0x81;
inline constexpr uint8_t kRead = 0x82;
inline constexpr uint8_t kReadNext = 0x83;
inline constexpr uint8_t kInsert = 0x84;
inline constexpr uint8_t kDelete = 0x85;
inline constexpr uint8_t kBegin = 0x96;
inline constexpr uint8_t kCommit = 0x97;
inline constexpr uint8_t kRollback = 0x98;
inline constexpr uint8_t kBlock = 0xC8;

// Sub-commands of the block command (parameter A), its results (reply
// value 1) and the size of a block record.
inline constexpr uint8_t kBlockOpen = 0, kBlockCreate = 1, kBlockResize = 2, kBlockDelete = 3,
                         kBlockCopy = 4, kBlockRead = 5, kBlockWrite = 6, kBlockAbort = 7,
                         kBlockCommit = 8;
inline constexpr uint32_t kBlockDone = 0, kBlockBadCommand = 5501, kBlockBadState = 5502,
                          kBlockBadId = 5503, kBlockBadBlock = 5504, kBlockBadCount = 5505,
                          kBlockNoEntry = 5506, kBlockBadSegment = 5507;
inline constexpr size_t kBlockSize = 2020;
inline constexpr uint8_t kReloadStructure = 0x9F;
// Records: insert, update, delete; the second code of each commits with
// the direct publish. A part carries at most kRecordPartData bytes (its
// body, id, part number and more flag included, fills one tree entry).
inline constexpr uint8_t kRecInsert = 0x99, kRecUpdate = 0x9A, kRecDelete = 0x9B,
                         kRecInsertDirect = 0x9C, kRecUpdateDirect = 0x9D, kRecDeleteDirect = 0x9E;
inline constexpr size_t kRecordPartData = 2014;

// File-lock results in value (status 0) and the status of a file whose
// trees are locked.
inline constexpr uint32_t kLockNotDescribed = 5102, kLockNoKey = 5103;
inline constexpr uint16_t kFileIsLocked = 251;

// The administration requests and the area-size commands.
inline constexpr uint8_t kIdentify = 0x6B, kUserInfo = 0x6C, kKillUser = 0x6D,
                         kServerInfo = 0x6E, kFileInfo = 0x6F, kUserSlot = 0x70, kLogin = 0x71,
                         kGrowFile = 0x74, kAddFile = 0x75, kBackupWindow = 0xBE;

// Insert modes (parameter A).
inline constexpr uint8_t kInsertOnly = 0, kReplaceOnly = 1, kInsertOrReplace = 2;
// Record-lock types (option word).
inline constexpr uint16_t kLockRelease = 0, kLockExclusive = 1, kLockTakeOver = 2, kLockTest = 3,
                          kLockNone = 4, kLockTestOthers = 5, kLockShared = 6, kLockSole = 7,
                          kLockTestAny = 8;
// Record-lock statuses: locked by another session (the holder's user id
// in the reply's word), a test that failed.
inline constexpr uint16_t kRecLocked = 0x1000, kRecNotOwn = 0x2000;

// Tree statuses.
inline constexpr uint16_t kOk = 0, kNotFound = 0x0300, kExists = 0x0400, kEmpty = 0x0B00,
                          kNoGreater = 0x4300, kEnd = 0x8300;
// Interim replies: the request waits (254), the wait ended (255); a
// progress reply (253).
inline constexpr uint16_t kInterimWaiting = 254, kInterimWaitEnded = 255, kProgress = 253;
// The status of a TestDbReply that got no reply (closed, or the deadline
// passed): no status of the server, so no check of a status passes by it.
inline constexpr uint16_t kNoReply = 0xFFFF;
// Reply error bytes: an aborting error (the connection closes), another
// unwinding (a deadlock victim's request).
inline constexpr uint8_t kErrorAbort = 0xFF, kErrorUnwound = 1;
}  // namespace testdb

// A final reply with what came before it.
struct TestDbReply : TestMsg {
  int rc = -1;              // 1 a reply; 0 the server closed; -1 the deadline passed
                            // (without a reply, status is testdb::kNoReply)
  int waiting = 0;          // interim replies "waiting" (254) received before it
  int waitEnded = 0;        // interim replies "wait ended" (255)
  std::vector<uint32_t> progress;   // the values of the progress replies (253), in order
  std::string key, data;    // the entry of the payload, when it holds one
  bool ok() const { return rc == 1; }
};

class TestDbClient {
 public:
  TestDbClient() = default;
  TestDbClient(const TestDbClient&) = delete;
  TestDbClient& operator=(const TestDbClient&) = delete;

  // As TestProtoClient::Connect.
  int Connect(TestProtoClient::Kind kind, const std::string& dir, uint16_t port,
              int timeoutMs = 10000);
  TestProtoClient& proto() { return proto_; }

  // The manager's 'c': opens the area with id (when closed) and moves the
  // connection into it; with a password for a protected area. The reply
  // (status 0: joined).
  TestDbReply OpenArea(uint32_t id, const std::string& password = "");
  // The first database request, 'd': A the client's character-set code
  // (255: none), B, value the client number, value2 its key. Status 0
  // attached: user and slot are kept and sent with every later request.
  TestDbReply Attach(uint8_t charset = 255, uint8_t b = 0, uint32_t client = 0,
                     uint32_t clientKey = 0);
  uint16_t user() const { return user_; }
  uint16_t slot() const { return slot_; }

  // Any request: user and slot filled in, interim replies counted and
  // skipped; the final reply.
  TestDbReply Request(TestMsg m, int timeoutMs = 20000);

  // For two clients at once: Start sends, Finish waits for the final reply.
  // With untilWaiting, Finish returns as soon as the "waiting" interim
  // reply came (rc 2), and a later Finish goes on from there.
  bool Start(TestMsg m);
  TestDbReply Finish(int timeoutMs = 20000, bool untilWaiting = false);

  // 0x78: creates file (status 0, value = the number).
  TestDbReply CreateFile(uint16_t file);
  // 0x78 with file 0 and A set: reserves a free file number (in value).
  TestDbReply ReserveFileNumber();
  // 0x76: value 1 when the file has a tree.
  TestDbReply FileExists(uint16_t file);
  // 0x84 with mode A and the record-lock type.
  TestDbReply Insert(uint16_t file, const std::string& key, const std::string& data,
                     uint8_t mode = testdb::kInsertOnly, uint16_t lock = testdb::kLockRelease);
  // 0x82: the entry of key, or the next greater one.
  TestDbReply Read(uint16_t file, const std::string& key, uint16_t lock = testdb::kLockNone);
  // 0x83: the entry after (step > 0) or before (step < 0) key.
  TestDbReply Step(uint16_t file, const std::string& key, int32_t step,
                   uint16_t lock = testdb::kLockNone);
  TestDbReply Next(uint16_t file, const std::string& key) { return Step(file, key, 1); }
  TestDbReply Prev(uint16_t file, const std::string& key) { return Step(file, key, -1); }
  // 0x85.
  TestDbReply Delete(uint16_t file, const std::string& key);
  // 0x81: locks the trees of file of the data structure (with key, that
  // key's tree only) in mode; mode 0 releases every file lock of the client.
  TestDbReply LockFile(uint16_t file, uint16_t key, uint8_t mode);
  // 0x9F: the area loads its data structure anew.
  TestDbReply ReloadStructure();
  // 0x96, 0x97, 0x98 (all levels when all is set).
  TestDbReply Begin();
  TestDbReply Commit();
  TestDbReply Rollback(bool all = false);
  // 0xC8 with sub-command sub: value 2 the id (source id), value 1 the
  // count, block number or destination id, data a block. The result is in
  // the reply's value, the id or count in value2, a block read in payload.
  TestDbReply Block(uint8_t sub, uint32_t id, uint32_t value = 0, const std::string& data = "");
  TestDbReply BlockOpen(uint32_t id) { return Block(testdb::kBlockOpen, id); }
  TestDbReply BlockCreate(uint32_t count) { return Block(testdb::kBlockCreate, 0, count); }
  TestDbReply BlockResize(uint32_t id, uint32_t count) {
    return Block(testdb::kBlockResize, id, count);
  }
  TestDbReply BlockDelete(uint32_t id) { return Block(testdb::kBlockDelete, id); }
  TestDbReply BlockCopy(uint32_t source, uint32_t dest) {
    return Block(testdb::kBlockCopy, source, dest);
  }
  TestDbReply BlockRead(uint32_t id, uint32_t n) { return Block(testdb::kBlockRead, id, n); }
  TestDbReply BlockWrite(uint32_t id, uint32_t n, const std::string& record) {
    return Block(testdb::kBlockWrite, id, n, record);
  }
  TestDbReply BlockAbort() { return Block(testdb::kBlockAbort, 0); }
  TestDbReply BlockCommit() { return Block(testdb::kBlockCommit, 0); }
  // ---- administration ----
  // 0x6B: the identification texts (each sent NUL-terminated) with A.
  TestDbReply Identify(uint8_t a, const std::vector<std::string>& texts);
  // 0x6C: the user with number user (A 0) or the next higher one (A 1).
  TestDbReply UserInfo(uint8_t a, uint32_t user);
  // 0x6D: ends user's session at slot + 1 with the 24-byte password field
  // (shorter texts are sent as they are).
  TestDbReply KillUser(uint32_t user, uint16_t slotPlusOne, const std::string& password);
  TestDbReply ServerInfo();                        // 0x6E
  TestDbReply FileInfo(uint8_t a, uint32_t n);     // 0x6F: file n (1-8)
  TestDbReply UserSlot(uint32_t user);             // 0x70
  TestDbReply GrowFile(uint32_t n, uint32_t kb);   // 0x74 ('t')
  TestDbReply AddFile(uint32_t n);                 // 0x75 ('u')

  // ---- records ----
  // One part of a record: command cmd (kRecInsert ...), value = the record
  // id (0 for a new record), A = part, B = more, the option word = lock,
  // payload = the part entry (key length 5, id and part number, more flag,
  // data). With scrambled the data are scrambled as a file with option
  // 0x01 stores them.
  TestDbReply RecordPart(uint8_t cmd, uint16_t file, int32_t id, uint8_t part, bool more,
                         const std::string& data, uint16_t lock = testdb::kLockNone,
                         bool scrambled = false);
  // A whole record cut into parts of kRecordPartData bytes; the reply of
  // the last part sent (a part that fails ends it). Insert: value = the id.
  TestDbReply InsertRecord(uint16_t file, const std::string& data,
                           uint16_t lock = testdb::kLockNone, bool direct = false,
                           bool scrambled = false);
  // The record must be locked exclusively by the client; keep = the option
  // word (0 releases the lock at the end).
  TestDbReply UpdateRecord(uint16_t file, int32_t id, const std::string& data, uint16_t keep = 0,
                           bool direct = false, bool scrambled = false);
  TestDbReply DeleteRecord(uint16_t file, int32_t id, bool direct = false);
  // A lock of type on the record's data key (read by key of part 0 of the
  // data tree tree): the reply of the read.
  TestDbReply LockRecord(uint16_t tree, int32_t id, uint16_t type);

  // 0x65: logs out; the server closes the connection without a reply.
  // True when it closed within the deadline.
  bool Logout(int timeoutMs = 10000);
  void Close() { proto_.Close(); }

 private:
  TestMsg Msg(uint8_t command, uint16_t file = 0) const;

  TestProtoClient proto_;
  uint16_t user_ = 0, slot_ = 0;
  int waiting_ = 0, waitEnded_ = 0;   // interim replies of the request under way
  std::vector<uint32_t> progress_;     // progress values of the request under way
};

// The data-tree key of part of record id: the id's four bytes as stored
// (little-endian) and the part number.
std::string TestRecordKey(int32_t id, uint8_t part);
// Scrambles (or unscrambles) the data of a part the way a file with option
// 0x01 stores them: each byte by its position in the part entry, from 11.
std::string TestRecordScramble(const std::string& data, bool scramble);

// A big-endian u32 / u16 of a reply at message offset at (the header's 32
// bytes counted), 0 beyond the payload; a 64-bit counter sent as value /
// 10^9 and remainder.
uint32_t TestReplyU32(const TestMsg& m, size_t at);
uint16_t TestReplyU16(const TestMsg& m, size_t at);
uint64_t TestReplyU64(const TestMsg& m, size_t at);
// The seven NUL-terminated texts of a 0x6C reply from offset 55.
std::vector<std::string> TestReplyTexts(const TestMsg& m, size_t at = 55);

// True when wire is an interim or progress reply: a header that is zero
// but for its length and a status of 253-255 (shared memory also says so
// by its interim flag).
bool TestIsInterim(const std::string& wire, bool interimFlag);
