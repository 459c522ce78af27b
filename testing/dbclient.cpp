// dbclient.cpp - the database requests of the test client.
// A reply echoes the request's command byte; interim replies have a header
// that is zero but for length and status, so a client tells them apart by
// that (shared memory also by its interim flag).
#include "testing/dbclient.h"

#include <algorithm>
#include <chrono>

#include "foundation/scrambler.h"

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0, so a deadline already passed gives a wait of 0 instead of a negative one. The cast
// drops fractions: 0.9 ms left counts as 0.
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}
}  // namespace

// A 5-byte key with 300 bytes of data has a body of 305 (0x0131), so the entry starts 05 31 01 00
// 00. The key may have at most 255 bytes and the body 65535, what one and two length bytes can
// hold.
std::string TestEntry(const std::string& key, const std::string& data) {
  const size_t body = key.size() + data.size();
  std::string e;
  e += char(uint8_t(key.size()));
  e += char(uint8_t(body));
  e += char(uint8_t(body >> 8));
  e += '\0';
  e += '\0';
  return e + key + data;
}

// On false, key and data are left untouched. Bytes after the announced body are ignored.
bool TestEntrySplit(const std::string& p, std::string* key, std::string* data) {
  if (p.size() < 5) return false;
  const size_t k = uint8_t(p[0]);
  const size_t body = size_t(uint8_t(p[1])) | size_t(uint8_t(p[2])) << 8;
  // A body shorter than its key is refused first, since body - k below would wrap around.
  if (body < k || p.size() < 5 + body) return false;
  *key = p.substr(5, k);
  *data = p.substr(5 + k, body - k);
  return true;
}

bool TestIsInterim(const std::string& wire, bool interimFlag) {
  if (interimFlag) return true;
  if (wire.size() < 32) return false;
  // The status is big-endian, unlike the lengths in an entry: bytes 00 FE give 254.
  const uint16_t status = uint16_t(uint8_t(wire[26]) << 8 | uint8_t(wire[27]));
  if (wire[8] != 0 || status < 253 || status > 255) return false;
  if (status == 253) return true;   // progress: value and payload carry counters
  // Bytes 0 to 3 are not tested, because the length is set in an interim reply too.
  for (int i = 4; i < 26; ++i)
    if (wire[i] != 0) return false;
  return true;
}

int TestDbClient::Connect(TestProtoClient::Kind kind, const std::string& dir, uint16_t port,
                          int timeoutMs) {
  // Numbers from an earlier session must not go out on the new connection; until Attach succeeds,
  // requests carry 0 for both.
  user_ = slot_ = 0;
  return proto_.Connect(kind, dir, port, timeoutMs);
}

TestMsg TestDbClient::Msg(uint8_t command, uint16_t file) const {
  TestMsg m;
  m.command = command;
  m.file = file;
  return m;
}

// Overwrites any user and slot the caller put into m. One request at a time: a second Start would
// clear the counts of the first.
bool TestDbClient::Start(TestMsg m) {
  m.user = user_;
  m.slot = slot_;
  // Cleared here and not in Finish, so that a Finish resumed after rc 2 still reports the interim
  // replies seen before.
  waiting_ = waitEnded_ = 0;
  progress_.clear();
  return proto_.Send(m);
}

TestDbReply TestDbClient::Finish(int timeoutMs, bool untilWaiting) {
  TestDbReply r;
  // One deadline covers the whole loop; interim replies do not extend it.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string wire;
    bool interim = false;
    int rc = proto_.Receive(&wire, MsLeft(end), &interim);
    if (rc != 1) {
      r.rc = rc;
      break;
    }
    if (TestIsInterim(wire, interim)) {
      TestMsg i;
      TestMsgParse(wire, &i);
      if (i.status == testdb::kInterimWaiting) ++waiting_;
      if (i.status == testdb::kInterimWaitEnded) ++waitEnded_;
      if (i.status == testdb::kProgress) progress_.push_back(i.value);
      // The reply was counted above, so the result with rc 2 and that of the later Finish both
      // include it.
      if (untilWaiting && i.status == testdb::kInterimWaiting) {
        r.rc = 2;
        break;
      }
      continue;
    }
    TestMsgParse(wire, &r);
    r.rc = 1;
    // The result is not checked: when the payload is too short for an entry, key and data stay
    // empty.
    TestEntrySplit(r.payload, &r.key, &r.data);
    break;
  }
  // Covers rc 2 as well, so a request that is still waiting does not look like one with status
  // kOk.
  if (r.rc != 1) r.status = testdb::kNoReply;
  r.waiting = waiting_;
  r.waitEnded = waitEnded_;
  r.progress = progress_;
  return r;
}

TestDbReply TestDbClient::Request(TestMsg m, int timeoutMs) {
  // A failed send is reported as rc 0, the same as a connection closed by the server, and nothing
  // is waited for.
  if (!Start(m)) {
    TestDbReply r;
    r.rc = 0;
    r.status = testdb::kNoReply;
    return r;
  }
  return Finish(timeoutMs);
}

TestDbReply TestDbClient::OpenArea(uint32_t id, const std::string& password) {
  TestMsg m = Msg('c');
  m.value = id;
  if (!password.empty()) {
    m.payload = password;
    // Pads the password with NULs to 24 bytes, or cuts a longer one to that length.
    m.payload.resize(24, '\0');
  }
  return Request(m, 60000);
}

TestDbReply TestDbClient::Attach(uint8_t charset, uint8_t b, uint32_t client, uint32_t clientKey) {
  TestMsg m = Msg(testdb::kAttach);
  m.a = charset;
  m.b = b;
  m.value = client;
  m.value2 = clientKey;
  TestDbReply r = Request(m);
  // A refused attach leaves the earlier user and slot in place.
  if (r.ok() && r.status == 0) {
    user_ = r.user;
    slot_ = r.slot;
  }
  return r;
}

TestDbReply TestDbClient::CreateFile(uint16_t file) { return Request(Msg(testdb::kFileCreate, file)); }

TestDbReply TestDbClient::ReserveFileNumber() {
  TestMsg m = Msg(testdb::kFileCreate, 0);
  m.a = 1;
  return Request(m);
}

TestDbReply TestDbClient::FileExists(uint16_t file) { return Request(Msg(testdb::kFileExists, file)); }

TestDbReply TestDbClient::LockFile(uint16_t file, uint16_t key, uint8_t mode) {
  TestMsg m = Msg(testdb::kFileLock, file);
  m.key = key;
  m.a = mode;
  return Request(m);
}

TestDbReply TestDbClient::ReloadStructure() { return Request(Msg(testdb::kReloadStructure)); }

TestDbReply TestDbClient::Insert(uint16_t file, const std::string& key, const std::string& data,
                                 uint8_t mode, uint16_t lock) {
  TestMsg m = Msg(testdb::kInsert, file);
  m.a = mode;
  m.word = lock;
  m.payload = TestEntry(key, data);
  return Request(m);
}

std::string TestRecordKey(int32_t id, uint8_t part) {
  const uint32_t v = uint32_t(id);
  std::string k;
  // Lowest byte first: id 300 (0x012C) with part 2 gives 2C 01 00 00 02. The shifts work on the
  // unsigned copy, so negative ids keep their bit pattern.
  for (int i = 0; i < 4; ++i) k += char(v >> (8 * i));
  k += char(part);
  return k;
}

std::string TestRecordScramble(const std::string& data, bool scramble) {
  std::string out = data;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t c = uint8_t(out[i]);
    // 11 is the offset of the first data byte in a part entry: 5 header bytes, 5 key bytes and the
    // more flag. The position starts again at 11 in each part, so parts must be scrambled one by
    // one, not the record as a whole.
    const uint16_t at = uint16_t(11 + i);
    out[i] = char(scramble ? SysScrMixByte(c, 0, at) : SysScrUnmixByte(c, 0, at));
  }
  return out;
}

TestDbReply TestDbClient::RecordPart(uint8_t cmd, uint16_t file, int32_t id, uint8_t part,
                                     bool more, const std::string& data, uint16_t lock,
                                     bool scrambled) {
  TestMsg m = Msg(cmd, file);
  m.value = uint32_t(id);
  m.a = part;
  m.b = more ? 1 : 0;
  m.word = lock;
  // The more flag travels twice, in b and as the byte before the data, and that byte is not
  // scrambled. A full part has a body of 5 + 1 + 2014 = 2020 bytes.
  m.payload = TestEntry(TestRecordKey(id, part),
                        std::string(1, more ? '\1' : '\0') +
                            (scrambled ? TestRecordScramble(data, true) : data));
  return Request(m);
}

namespace {

// Sends data in parts by cmd from id; the reply of the last part sent.
TestDbReply SendParts(TestDbClient& c, uint8_t cmd, uint16_t file, int32_t id,
                      const std::string& data, uint16_t lock, bool scrambled) {
  TestDbReply r;
  size_t at = 0;
  // The part number is one byte, so 256 parts, or 515584 bytes, can have distinct numbers.
  for (uint8_t part = 0;; ++part) {
    // 5000 bytes go out as 2014, 2014 and 972, with more set on the first two. Empty data still
    // sends one part, with no bytes and more unset.
    const size_t n = std::min(testdb::kRecordPartData, data.size() - at);
    const bool more = at + n < data.size();
    // Only part 0 carries the caller's lock word; the later parts send kLockNone.
    r = c.RecordPart(cmd, file, id, part, more, data.substr(at, n), part == 0 ? lock : testdb::kLockNone,
                     scrambled);
    if (!r.ok() || r.error != 0 || r.status != testdb::kOk || !more) return r;
    // A new record starts with id 0, and the reply to its first part supplies the id that the
    // following parts must name.
    id = int32_t(r.value);
    at += n;
  }
}

}  // namespace

TestDbReply TestDbClient::InsertRecord(uint16_t file, const std::string& data, uint16_t lock,
                                       bool direct, bool scrambled) {
  return SendParts(*this, direct ? testdb::kRecInsertDirect : testdb::kRecInsert, file, 0, data,
                   lock, scrambled);
}

TestDbReply TestDbClient::UpdateRecord(uint16_t file, int32_t id, const std::string& data,
                                       uint16_t keep, bool direct, bool scrambled) {
  return SendParts(*this, direct ? testdb::kRecUpdateDirect : testdb::kRecUpdate, file, id, data,
                   keep, scrambled);
}

TestDbReply TestDbClient::DeleteRecord(uint16_t file, int32_t id, bool direct) {
  TestMsg m = Msg(direct ? testdb::kRecDeleteDirect : testdb::kRecDelete, file);
  m.value = uint32_t(id);
  return Request(m);
}

TestDbReply TestDbClient::LockRecord(uint16_t tree, int32_t id, uint16_t type) {
  return Read(tree, TestRecordKey(id, 0), type);
}

TestDbReply TestDbClient::Read(uint16_t file, const std::string& key, uint16_t lock) {
  TestMsg m = Msg(testdb::kRead, file);
  m.word = lock;
  m.payload = TestKey(key);
  return Request(m);
}

TestDbReply TestDbClient::Step(uint16_t file, const std::string& key, int32_t step, uint16_t lock) {
  TestMsg m = Msg(testdb::kReadNext, file);
  // A negative step travels as two's complement: -1 is sent as 0xFFFFFFFF.
  m.value = uint32_t(step);
  m.word = lock;
  m.payload = TestKey(key);
  return Request(m);
}

TestDbReply TestDbClient::Delete(uint16_t file, const std::string& key) {
  TestMsg m = Msg(testdb::kDelete, file);
  m.payload = TestKey(key);
  return Request(m);
}

TestDbReply TestDbClient::Begin() { return Request(Msg(testdb::kBegin)); }
TestDbReply TestDbClient::Commit() { return Request(Msg(testdb::kCommit)); }

TestDbReply TestDbClient::Rollback(bool all) {
  TestMsg m = Msg(testdb::kRollback);
  m.a = all ? 1 : 0;
  return Request(m);
}

TestDbReply TestDbClient::Block(uint8_t sub, uint32_t id, uint32_t value,
                                const std::string& data) {
  TestMsg m = Msg(testdb::kBlock);
  m.a = sub;
  m.value2 = id;
  m.value = value;
  m.payload = data;
  return Request(m);
}

bool TestDbClient::Logout(int timeoutMs) {
  // Start and not Request, because no reply is expected: success is the connection closing.
  if (!Start(Msg(testdb::kLogout))) return false;
  return proto_.WaitClosed(timeoutMs);
}

// ---- administration ----

TestDbReply TestDbClient::Identify(uint8_t a, const std::vector<std::string>& texts) {
  TestMsg m = Msg(testdb::kIdentify);
  m.a = a;
  // The terminator is added as a counted string, since appending the literal "\0" would add
  // nothing. An empty text still sends its NUL and so keeps its place.
  for (const std::string& t : texts) m.payload += t + std::string(1, '\0');
  return Request(m);
}

TestDbReply TestDbClient::UserInfo(uint8_t a, uint32_t user) {
  TestMsg m = Msg(testdb::kUserInfo);
  m.a = a;
  m.value = user;
  return Request(m);
}

TestDbReply TestDbClient::KillUser(uint32_t user, uint16_t slotPlusOne, const std::string& password) {
  // The slot plus one goes in the header's file field. The password is not padded here, unlike in
  // OpenArea.
  TestMsg m = Msg(testdb::kKillUser, slotPlusOne);
  m.value = user;
  m.payload = password;
  return Request(m);
}

TestDbReply TestDbClient::ServerInfo() { return Request(Msg(testdb::kServerInfo)); }

TestDbReply TestDbClient::FileInfo(uint8_t a, uint32_t n) {
  TestMsg m = Msg(testdb::kFileInfo);
  m.a = a;
  m.value = n;
  return Request(m);
}

TestDbReply TestDbClient::UserSlot(uint32_t user) {
  TestMsg m = Msg(testdb::kUserSlot);
  m.value = user;
  return Request(m);
}

TestDbReply TestDbClient::GrowFile(uint32_t n, uint32_t kb) {
  TestMsg m = Msg(testdb::kGrowFile);
  m.value = n;
  // Highest byte first: 1024 KB is sent as 00 00 04 00.
  for (int shift = 24; shift >= 0; shift -= 8) m.payload += char(uint8_t(kb >> shift));
  return Request(m);
}

TestDbReply TestDbClient::AddFile(uint32_t n) {
  TestMsg m = Msg(testdb::kAddFile);
  m.value = n;
  return Request(m);
}

uint32_t TestReplyU32(const TestMsg& m, size_t at) {
  // at < 32 is tested first because the unsigned subtraction would wrap. With a 6-byte payload,
  // offsets 32 to 34 can be read.
  if (at < 32 || at - 32 + 4 > m.payload.size()) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(m.payload[at - 32 + i]);
  return v;
}

uint16_t TestReplyU16(const TestMsg& m, size_t at) {
  if (at < 32 || at - 32 + 2 > m.payload.size()) return 0;
  return uint16_t(uint8_t(m.payload[at - 32]) << 8 | uint8_t(m.payload[at - 31]));
}

uint64_t TestReplyU64(const TestMsg& m, size_t at) {
  // A first half of 2 and a second of 5 give 2000000005. A half that lies beyond the payload
  // counts as 0.
  return uint64_t(TestReplyU32(m, at)) * 1000000000ull + TestReplyU32(m, at + 4);
}

std::vector<std::string> TestReplyTexts(const TestMsg& m, size_t at) {
  std::vector<std::string> out;
  if (at < 32) return out;
  size_t i = at - 32;
  // Ends after seven texts or at the end of the payload, so a short reply gives fewer. Empty texts
  // are kept, so that the later ones keep their index, while a last text without its NUL is
  // dropped.
  while (out.size() < 7 && i < m.payload.size()) {
    const size_t end = m.payload.find('\0', i);
    if (end == std::string::npos) break;
    out.push_back(m.payload.substr(i, end - i));
    i = end + 1;
  }
  return out;
}
