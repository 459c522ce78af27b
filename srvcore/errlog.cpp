// errlog.cpp - the error-log writer and the hot-standby log writer.
// Owns: the two message tables (sorted by code for a binary search), the
// line layout, the server directory, the hooks of the parts above and the
// locks of the server log and the hot-standby logs.
// Lock order: an area's error-log mutex or the server-log lock is held only
// around the write of one entry; no hook is called while it is held, and
// the abort happens after it was released.
#include "srvcore/errlog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/file.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/instance.h"
#include "srvcore/logfile.h"
#include "srvcore/session.h"

namespace {

// How a text takes its arguments.
enum Kind : uint8_t {
  kNone,      // no argument
  kInt1,      // argument 1
  kInt2,      // arguments 1 and 2
  kRef,       // "%s": the tree reference (or the area-file path)
  // MessageText has no case for kText and kTextInt and would print their "%s" unfilled, so only
  // rows of kHsbMessages may use them. In the same way SrvLogHsb has no case for kRef.
  kText,      // "%s": the text argument (hot-standby log)
  kTextInt,   // "%s" the text argument, then argument 1
};

// One row of a message table. The text is a printf format, so its conversions must fit the kind:
// the writers choose the arguments by kind alone. SrvLogLineCodes also reads the text of kMessages
// backwards through MatchFormat, which knows "%s", "%d" and "%x" with an optional width and no
// "%%".
struct Message {
  uint32_t code;
  Kind kind;
  const char* text;
};

// Error-log messages, by the whole code.
constexpr Message kMessages[] = {
    {0x10101, kNone, "Client communication: CRC enabled"},
    {0x10102, kNone, "Service start requested"},
    {0x10103, kNone, "Service running"},
    {0x10104, kNone, "Service stop requested"},
    {0x10105, kNone, "Service stopped"},
    {0x10106, kNone, "Service shutdown requested"},
    {0x10122, kInt1, "Maximum lockable memory: %d KB"},
    {0x30201, kNone, "Client communication: CRC enabled"},
    {0x30202, kNone, "Client communication: CRC disabled"},
    {0x110130, kNone, "Hot-Standby service start failed"},
    {0x110141, kNone, "Alert mail test"},
    {0x110150, kNone, "Free table: no start segment"},
    {0x110151, kNone, "Free table: invalid segment type"},
    {0x110152, kNone, "Free table: CRC error"},
    {0x110153, kNone, "Free table: serial number mismatch"},
    {0x110154, kNone, "Free table: invalid segment link"},
    {0x110155, kNone, "Free table: rebuild failed - area is read-only"},
    {0x120301, kNone, "Transaction Rollback started"},
    {0x120302, kNone, "Transaction Rollback finished"},
    {0x120303, kNone, "Free table: rebuild started"},
    {0x120304, kNone, "Free table: rebuild finished"},
    {0x120305, kRef, "Tree structure repaired %s"},
    {0x120306, kRef, "New data area created (%s)"},
    {0x120307, kNone, "Automatic Diagnosis & Recover started"},
    {0x120308, kNone, "Automatic Diagnosis & Recover finished"},
    {0x140401, kInt1, "User logfile: open failed (code %d)"},
    {0x140402, kInt1, "User logfile: write fault (code %d)"},
    {0x140403, kInt1, "Data area: reopen in read-write mode failed (code %d)"},
    {0x150510, kInt1, "Failed to send alert mail (%d)"},
    {0x210111, kNone, "Memory initialization failed"},
    {0x210112, kNone, "Out of memory"},
    {0x210113, kNone, "Connection service initialization failed"},
    {0x210114, kNone, "Area table open failed"},
    {0x210115, kNone, "Area table read error"},
    {0x210116, kNone, "Area table data error"},
    {0x210117, kNone, "Area table overflow"},
    {0x210118, kNone, "Shared Memory allocation failed"},
    {0x210119, kNone, "Shared Memory attach failed"},
    {0x21011A, kNone, "Server already started"},
    {0x21011B, kNone, "Window initialization failed"},
    {0x21011C, kNone, "Start of Window thread failed"},
    {0x210140, kNone, "Alert mail: proxy setting refused"},   // raised by the alert manager only
    {0x330211, kInt1, "Invalid asynchronous command received (%d)"},
    {0x350501, kInt1, "Out of memory (%d)"},
    {0x440413, kInt1, "Transaction log: open failed (code %d)"},
    {0x440414, kNone, "Transaction log: write fault"},
    {0x440431, kInt1, "Transaction status file: create failed (code %d)"},
    {0x440432, kInt1, "Transaction status file: delete failed (code %d)"},
    {0x520309, kInt1, "Automatic Diagnosis & Recover failed (%d)"},
    {0x54041A, kInt1, "Data area: write fault (segment %d)"},
    {0x55060A, kInt1, "SegFreeMgr::prvAllocate (map not found %d)"},
    {0x55060B, kInt2, "SegFreeMgr::prvAllocate (map allocate failed %d %d)"},
    {0x55060C, kInt2, "SegFreeMgr::prvRelease (map release failed %d %d)"},
    {0x55060D, kNone, "SegFreeMgr::DataOut (table corrupted)"},
    {0x560600, kInt2, "generic %d %d"},
    {0x560601, kNone, "SegFreeTrcFile (Entry)"},
    {0x560602, kNone, "SegKill (S-lock)"},
    {0x560603, kNone, "SegUnLock (underflow)"},
    {0x560604, kNone, "SegUpdate (AFI list clear)"},
    {0x560605, kInt1, "SegUpdate (mark list %d)"},
    {0x560606, kNone, "SegUpdate (AFI list)"},
    {0x560607, kNone, "SegUpdate (UPD list)"},
    {0x560608, kInt2, "SegUpdate (SLV list %d %d)"},
    {0x560609, kInt1, "SegNew (segment in use %d)"},
    {0x10330212, kInt1, "Invalid command received (%d)"},
    {0x10330213, kNone, "CRC error"},
    {0x10330214, kNone, "Invalid area info received"},
    {0x10330215, kInt2, "Invalid data key length received (%d %d)"},
    {0x10330216, kInt1, "Data block length overflow (%d)"},
    {0x10330221, kInt1, "Invalid tree number received (%d)"},
    {0x10330222, kInt1, "Invalid file number received (%d)"},
    {0x10330223, kInt1, "Record fragment sequence error (file %d)"},
    {0x10330231, kInt1, "Record unpack error: invalid record ID (file %d)"},
    {0x10330232, kInt1, "Record unpack error: invalid key length (file %d)"},
    {0x10330233, kInt1, "Record unpack error: invalid data length (file %d)"},
    {0x10330234, kInt1, "Record unpack error: invalid block number (file %d)"},
    {0x10330235, kInt1, "Record unpack error: invalid subrecord number (file %d)"},
    {0x10330236, kInt1, "Record unpack error: too many fields (file %d)"},
    {0x10330237, kInt1, "Record unpack error: field too long (file %d)"},
    {0x10330241, kNone, "Pre-selection not active"},
    {0x10330242, kNone, "Invalid filter data received"},
    {0x10330243, kNone, "Too many filter items specified"},
    {0x10350502, kInt1, "Out of memory (%d)"},
    {0x10420231, kInt1, "Record unpack error: invalid record ID (file %d)"},
    {0x10420232, kInt1, "Record unpack error: invalid key length (file %d)"},
    {0x10420233, kInt1, "Record unpack error: invalid data length (file %d)"},
    {0x10420234, kInt1, "Record unpack error: invalid block number (file %d)"},
    {0x10420235, kInt1, "Record unpack error: invalid subrecord number (file %d)"},
    {0x10420236, kInt1, "Record unpack error: too many fields (file %d)"},
    {0x10420237, kInt1, "Record unpack error: field too long (file %d)"},
    {0x10420311, kRef, "Key without record %s"},
    {0x10420312, kInt2, "Key not found (file %d, key %d)"},
    {0x10420313, kInt2, "Unexpected record write error (file %d result %04x)"},
    {0x10420321, kRef, "Segment structure damaged %s"},
    {0x10420323, kRef, "Invalid tree root %s"},
    {0x10420324, kRef, "Invalid tree segment %s"},
    {0x10420325, kRef, "Segment data block too large %s"},
    {0x10420331, kInt1, "Data structure damaged (code %d)"},
    {0x10540416, kNone, "Data area: expansion failed"},
    {0x10540417, kInt1, "Data area: create failed (code %d)"},
    {0x10540418, kNone, "Data area: free space exhausted"},
    {0x10540419, kInt1, "Data area: read fault (segment %d)"},
    {0x10560611, kInt1, "SegReadCache (Seg0) - segment %d"},
    {0x10560612, kInt1, "SegRWArea (Entry) - slot %d"},
    {0x10560613, kNone, "TrcRc (UsrID)"},
    {0x10560614, kNone, "TrcRc (Clear)"},
    {0x30440415, kNone, "Transaction file: write fault"},
    {0x30560621, kNone, "SegAllocTrcFile (Entry)"},
    {0x30560622, kNone, "SegCheckConflict (S)"},
    {0x30560623, kNone, "SegCheckConflict (User)"},
    {0x30560624, kNone, "SegCheckConflict (X)"},
    {0x30560625, kNone, "SegCheckDQ (WaitQ)"},
    {0x30560626, kInt1, "SegEOT (SOP-wait conflict) - user id %d"},
    {0x30560627, kNone, "SegMoveEntry"},
    {0x30560628, kNone, "SegRBT (Level)"},
    {0x30560629, kNone, "SegRBT (Lock)"},
    {0x3056062A, kNone, "SegRBT (User)"},
    {0x3056062B, kNone, "SegScanLRU (Empty)"},
    {0x3056062C, kNone, "SegUnLinkHash"},
    {0x3056062D, kNone, "SegSetUserLockInfo (Overflow)"},
    {0x3056062E, kNone, "SegWriteCache (Seg0)"},
    {0x3056062F, kNone, "SegWriteCache (User)"},
    {0x30560630, kInt1, "SegCheckConflict (User NULL %d)"},
    {0x80640421, kNone, "TRANSACTION FILE: READ FAULT"},
    {0x80640422, kInt1, "DATA AREA UNAVAILABLE (code %d)"},
    {0x80650503, kInt1, "OUT OF MEMORY (%d)"},
};

// Hot-standby messages, by the code without its category bits.
constexpr Message kHsbMessages[] = {
    {0x703, kText, "Connect to %s"},
    {0x704, kText, "Connect from %s"},
    {0x705, kText, "Disconnect from %s"},
    {0x706, kNone, "Synchronous data area"},
    {0x707, kNone, "Synchronization started"},
    {0x708, kInt1, "Synchronization completed (%d seconds)"},
    {0x709, kNone, "Data area opened"},
    {0x70A, kNone, "Data area closed"},
    {0x108711, kTextInt, "Connect to %s failed (%d)"},
    {0x108712, kNone, "Data area is unknown"},
    {0x108713, kNone, "Server address not specified"},
    {0x108714, kNone, "Server mode mismatch"},
    {0x108715, kInt2, "Release mismatch (%d / %d)"},
    {0x108716, kNone, "Data area is read-only"},
    {0x108717, kNone, "Loopback connect refused"},
    {0x300721, kInt1, "Communication fault (%d)"},
    {0x300722, kInt1, "Message format error (%d)"},
    {0x300723, kNone, "Message read timeout"},
    {0x300724, kText, "Connection lost (%s)"},
    {0x300734, kInt1, "Synchronization failure (%d)"},
    {0x300735, kNone, "Synchronization: damaged segment"},
    {0x300736, kNone, "Synchronization: area read fault"},
    {0x300737, kNone, "Synchronization: area write fault"},
    {0x300738, kInt1, "Data area open failure (%d)"},
    {0x300739, kInt1, "Data area update failure (%d)"},
    {0x300740, kNone, "Out of memory"},
};

// Finds the row of code by binary search, so a new row must go in at its place in ascending
// unsigned order. The abort bit counts as part of the value: 0x10330212 stands after 0x560609. The
// search stops at the first row not below code, and the last test turns a code that falls between
// two rows, or past the end, into null.
template <size_t N>
const Message* Find(const Message (&table)[N], uint32_t code) {
  const Message* end = table + N;
  const Message* m =
      std::lower_bound(table, end, code, [](const Message& e, uint32_t c) { return e.code < c; });
  return m != end && m->code == code ? m : nullptr;
}

// Indexed by class 0 to 6. Each text is two characters wide, which keeps the columns of the log
// aligned.
constexpr const char* kClassText[] = {"i ", "w ", "S ", "E1", "E2", "E3", "E4"};
// Indexed by category 0 to 6 and padded to eight characters, except the empty text of category 0.
// SrvLogLineCodes compares these texts with logged lines, so a changed text makes entries already
// in a log unrecognizable.
constexpr const char* kCategoryText[] = {"",         "INIT    ", "DATA    ", "REQUEST ",
                                         "I/O     ", "SYSTEM  ", "INTERNAL"};

const char* ClassText(SrvErrCode code) {
  uint32_t k = SrvErrClass(code);
  // The class field has four bits and can hold up to 15. Values without a text give an empty
  // column instead of an index past the table.
  return k < 7 ? kClassText[k] : "";
}

// Categories from 7 up give an empty text here. SrvLogHsb does not call this and writes its own
// "master" or "slave" column.
const char* CategoryText(SrvErrCode code) {
  uint32_t c = SrvErrCategory(code);
  return c < 7 ? kCategoryText[c] : "";
}

// Room for the server directory or an area's base path and a file name;
// a name the file layer refuses (over 255 characters) just fails to open.
constexpr size_t kPathSize = kSysFileNameMax + 32;

// Sized for the longest directory SrvSetServerDir accepts, plus the '/' it may add and the NUL. No
// lock guards the array, so it has to be set while no other thread logs or reads it.
char gServerDir[kSysFileNameMax + 2] = "";   // with its trailing '/'
std::mutex gServerLogMu;                     // the server's "t52_serv.err"
std::mutex gHsbLogMu;                        // every ".hsb" file

// The hooks are null until set, and a null hook is skipped. Each use loads the pointer once into a
// local, tests that and calls through it, so a setter running at the same time cannot put a null
// between the test and the call.
std::atomic<tSrvHookSegUnLock> gSegUnLock{nullptr};
std::atomic<tSrvHookTreeToFileKey> gTreeToFileKey{nullptr};
std::atomic<tSrvHookAlertAdd> gAlertAdd{nullptr};
std::atomic<tSrvHookInitErrorBox> gInitErrorBox{nullptr};

// Finds the session whose slot in area carries the id of the calling thread. The result is null
// for a null area or a thread without a slot, and SrvLogWrite then has no request to abort and
// ends the thread instead.
SrvSession* CallingSession(SrvInstance* area) {
  if (area == nullptr) return nullptr;
  const uint32_t me = SysThreadId();
  for (int i = 0; i < kSrvUserSlots; ++i) {
    if (area->threadIds[i].load(std::memory_order_relaxed) == me)
      return area->sessions[i].load(std::memory_order_acquire);
  }
  return nullptr;
}

// The path of a server file: the server directory + name.
void ServerFile(char* out, size_t size, const char* name) {
  std::snprintf(out, size, "%s%s", gServerDir, name);
}

// The message text of code with its arguments into buf (cut to size - 1):
// the reference text of arg2 = -2 and the area-file path of
// kSrvMsgAreaCreated filled in. Returns the length written.
size_t MessageText(SrvInstance* area, SrvErrCode code, int32_t arg1, int32_t arg2, char* buf,
                   size_t size) {
  // Without this return, size - 1 in the last line would wrap around to a huge length.
  if (size == 0) return 0;
  // The reference text of a tree number.
  char ref[kSrvAreaNameSize + 32] = "";
  // An arg2 of -2 marks arg1 as a tree number. A tree that the hook maps to file 5, key 1 gives
  // "(file 5, key 1)", and with key 0 just "(file 5)". With any other arg2 the reference stays
  // empty.
  if (arg2 == -2) {
    uint32_t number = uint32_t(arg1);
    int key = 0;
    if (SrvLogTreeToFileKey(area, &number, &key)) {
      if (key != 0)
        std::snprintf(ref, sizeof ref, "(file %d, key %d)", int32_t(number), key);
      else
        std::snprintf(ref, sizeof ref, "(file %d)", int32_t(number));
    } else {
      // The lookup failed (no area, no hook, or an unknown tree), so the raw tree number is
      // logged.
      std::snprintf(ref, sizeof ref, "(tree %d)", arg1);
    }
  }
  // For this code arg1 is the area file number, counted from 1, so file 1 is fileNames[0]. A
  // number out of range or a null area leaves the parentheses of the message empty.
  if (code == kSrvMsgAreaCreated) {
    ref[0] = '\0';
    if (area != nullptr && arg1 >= 1 && arg1 <= kSrvAreaFiles)
      SrvLogCleanText(ref, area->fileNames[arg1 - 1], sizeof ref);
  }
  const Message* m = Find(kMessages, code);
  int n;
  if (m == nullptr) {
    // The whole code is printed as a signed decimal: 0x120399 appears as 1180569, and a code with
    // the fatal bit as a negative number. SrvLogLineCodes depends on this wording to get the code
    // back.
    n = std::snprintf(buf, size, "unspecified error %d", int32_t(code));
  } else {
    switch (m->kind) {
      case kInt1: n = std::snprintf(buf, size, m->text, arg1); break;
      case kInt2: n = std::snprintf(buf, size, m->text, arg1, arg2); break;
      case kRef: n = std::snprintf(buf, size, m->text, ref); break;
      default: n = std::snprintf(buf, size, "%s", m->text); break;
    }
  }
  // snprintf returns the length the full text would have had. After a cut the length really stored
  // is size - 1, and the caller adds the result to its write position.
  return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
}

// Whether text (up to end) matches the message format fmt: a "%s" matches
// any run of characters, a number conversion ("%d", "%04x") one or more
// digits of its base (a leading '-' for %d); every other character itself.
bool MatchFormat(const char* fmt, const char* text, const char* end) {
  // Walks format and text together. Each '%' in fmt must be followed by a conversion letter, since
  // the letter is consumed without a test for the end of the string.
  while (*fmt != '\0') {
    if (*fmt != '%') {
      if (text == end || *text != *fmt) return false;
      ++fmt, ++text;
      continue;
    }
    ++fmt;
    while (*fmt >= '0' && *fmt <= '9') ++fmt;   // width and zero padding
    const char conv = *fmt++;
    if (conv == 's') {
      // Tries the longest run first and shortens it down to the empty one, matching the rest of
      // the format after each. The empty run is needed because a reference text can be empty.
      for (const char* t = end;; --t) {
        if (MatchFormat(fmt, t, end)) return true;
        if (t == text) return false;
      }
    }
    const bool hex = conv == 'x';
    // The sign is accepted for decimals because SrvLogError passes -1 for both arguments, which a
    // "%d" message then shows.
    if (!hex && text != end && *text == '-') ++text;
    const char* digits = text;
    while (text != end && (std::isdigit(uint8_t(*text)) || (hex && std::isxdigit(uint8_t(*text))))) ++text;
    // The loop above took every digit it could and never gives one back, so a number in a format
    // must be followed by something that is not a digit of its base.
    if (text == digits) return false;
  }
  // The format is used up, so text left over means another message.
  return text == end;
}

}  // namespace

// Recovers the codes that could have produced a line of an ".err" log, in table order. There can
// be several, because the line shows class and category but not the abort bit: "E1", "SYSTEM",
// "Out of memory (7)" fits both 0x350501 and 0x10350502. At most max codes are stored, and the
// number stored is returned.
int SrvLogLineCodes(const char* line, uint32_t* codes, int max) {
  // Stamp (22) and session (13) columns, then class, gap, category, gap, text.
  constexpr size_t kTextFrom = 22 + 13;
  const size_t len = std::strlen(line);
  if (len < kTextFrom) return 0;
  const char* end = line + len;
  while (end > line && (end[-1] == '\n' || end[-1] == '\r')) --end;
  const char* rest = line + kTextFrom;
  int n = 0;
  for (const Message& m : kMessages) {
    char head[32];
    // Rebuilds the columns exactly as SrvLogWrite prints them, 2 + 2 + 8 + 2 = 14 characters for
    // the rows of kMessages. The two formats must change together.
    const int h = std::snprintf(head, sizeof head, "%s  %s  ", ClassText(m.code), CategoryText(m.code));
    // The length test comes first so that memcmp does not compare beyond the trimmed line.
    if (h <= 0 || end - rest < h || std::memcmp(rest, head, size_t(h)) != 0) continue;
    if (!MatchFormat(m.text, rest + h, end)) continue;
    // n goes on counting when codes is full, and the return statement limits it to max.
    if (n < max) codes[n] = m.code;
    ++n;
  }
  if (n == 0) {   // an unknown code names itself after its class and category
    const std::string_view text(rest, size_t(end - rest));
    // The phrase is searched for instead of expected at a fixed column, because an unknown class
    // or category has an empty text and moves the message to the left.
    const size_t at = text.find("unspecified error ");
    int32_t code = 0;
    if (at != std::string_view::npos && std::sscanf(rest + at, "unspecified error %d", &code) == 1) {
      if (max > 0) codes[0] = uint32_t(code);
      n = 1;
    }
  }
  return std::min(n, max);
}

// Sets the directory that ServerFile puts before its names. A path that is too long returns 0 and
// leaves the previous directory in place. "C:\srv" is stored as "C:/srv/". A null or empty dir
// stores an empty string, to which no '/' is added, so server files then open relative to the
// current directory.
int SrvSetServerDir(const char* dir) {
  if (dir == nullptr) dir = "";
  size_t n = std::strlen(dir);
  if (n > kSysFileNameMax) return 0;
  std::memcpy(gServerDir, dir, n + 1);
  for (size_t i = 0; i < n; ++i)
    if (gServerDir[i] == '\\') gServerDir[i] = '/';
  if (n > 0 && gServerDir[n - 1] != '/') {
    gServerDir[n] = '/';
    gServerDir[n + 1] = '\0';
  }
  return 1;
}

// Returns the live buffer, not a copy: a later SrvSetServerDir changes the text behind the
// pointer.
const char* SrvServerDir() { return gServerDir; }

void SrvLogSetSegUnLockHook(tSrvHookSegUnLock fn) { gSegUnLock.store(fn); }
void SrvLogSetTreeHook(tSrvHookTreeToFileKey fn) { gTreeToFileKey.store(fn); }
void SrvLogSetAlertHook(tSrvHookAlertAdd fn) { gAlertAdd.store(fn); }
void SrvLogSetInitErrorBoxHook(tSrvHookInitErrorBox fn) { gInitErrorBox.store(fn); }

// Translates *number from a tree number to a file number in place and sets *keyIndex. Only the low
// 16 bits are replaced: 0x0001002A with file 5 becomes 0x00010005. On a 0 return both outputs are
// untouched, so the caller can still use the tree number.
int SrvLogTreeToFileKey(SrvInstance* area, uint32_t* number, int* keyIndex) {
  tSrvHookTreeToFileKey fn = gTreeToFileKey.load();
  if (area == nullptr || fn == nullptr) return 0;
  uint16_t file = 0;
  int key = 0;
  if (!fn(area, *number, &file, &key)) return 0;
  *number = (*number & 0xFFFF0000u) | file;
  *keyIndex = key;
  return 1;
}

// The -1 arguments mean "none". They must not be -2 in the second place, which MessageText takes
// as the mark of a tree number.
void SrvLogError(SrvInstance* area, SrvErrCode code) { SrvLogWrite(area, code, -1, -1); }

void SrvLogErrorArgs(SrvInstance* area, SrvErrCode code, int32_t arg1, int32_t arg2) {
  SrvLogWrite(area, code, arg1, arg2);
}

// Writes the entry first, then raises the alert, and only then acts on the flags of the code, so
// an entry is attempted before a request, thread or process ends. With the abort or fatal bit set
// the call does not come back, except for kSrvMsgCrcError; code after such a call does not run.
void SrvLogWrite(SrvInstance* area, SrvErrCode code, int32_t arg1, int32_t arg2) {
  SrvSession* s = CallingSession(area);

  // Runs for class 2 with category 1, such as 0x210112 (out of memory), and before the entry is
  // written.
  if (tSrvHookInitErrorBox box = gInitErrorBox.load();
      box && SrvErrClass(code) == kSrvClassSystem && SrvErrCategory(code) == kSrvCatInit)
    box(area, code);

  // The line: stamp, session, class, category, text, CR LF.
  char line[kSrvLogLineSize];
  size_t len = SrvLogStamp(line, sizeof line);
  // Both forms are 13 characters wide (5 + 2 + 3 + 3), the session width that SrvLogLineCodes
  // skips. A thread without a session gets a dash under the last digit of each number.
  if (s != nullptr)
    SrvLogAppendF(line, sizeof line, &len, "%5d  %3d   ", s->userId, s->command);
  else
    SrvLogAppendF(line, sizeof line, &len, "    -    -   ");
  SrvLogAppendF(line, sizeof line, &len, "%s  %s  ", ClassText(code), CategoryText(code));
  // The 2 keeps room for CR LF after the longest text. The CR overwrites the terminating NUL,
  // which is why the line is passed on with its length.
  len += MessageText(area, code, arg1, arg2, line + len, sizeof line - len - 2);
  line[len++] = '\r';
  line[len++] = '\n';

  // Declared outside the branches because the alert hook below gets the path of the file the entry
  // went to.
  char path[kPathSize];
  if (area != nullptr) {
    std::snprintf(path, sizeof path, "%s.err", area->basePath);
    cSysMutexGuard hold(area->errLogMutex);
    SrvLogFileAppend(path, kSrvLogHeader, line, uint32_t(len), nullptr);
  } else {
    ServerFile(path, sizeof path, "t52_serv.err");
    // This mutex is not recursive. The alert call has to stay outside the block, or a hook that
    // logs to the server log itself would lock it a second time.
    std::lock_guard<std::mutex> hold(gServerLogMu);
    SrvLogFileAppend(path, kSrvLogHeader, line, uint32_t(len), nullptr);
  }

  const uint32_t cls = SrvErrClass(code);
  // Warnings and the error classes raise alerts; information and system notices do not.
  // kSrvMsgAlertMailFailed is a warning and would pass the class test, so it is excluded by name:
  // a failed alert mail would otherwise raise an alert of its own.
  if (cls != kSrvClassInfo && cls != kSrvClassSystem && code != kSrvMsgAlertMailFailed) {
    if (tSrvHookAlertAdd alert = gAlertAdd.load()) alert(path, code);
  }

  if (SrvErrIsAbort(code)) {
    if (s != nullptr) {
      // The hook runs before the throw, while the raiser's frames still exist. Its second argument
      // tells whether the raiser holds the segment-cache mutex: 1 for 0x30560628, 0 for
      // 0x10330214.
      if (tSrvHookSegUnLock unlock = gSegUnLock.load())
        unlock(s, (code & kSrvErrCacheHeld) != 0 ? 1 : 0);
      // The reply fields are set before the unwind. 0x10420321 has class E2 and category DATA,
      // which gives value 2 and status 12.
      s->value = SrvErrSeverity(code);
      if (int st = SrvErrReplyStatus(code); st >= 0) s->status = uint16_t(st);
      // The one aborting code that returns to its caller. The pause is taken here, since no
      // request frame catches anything that could do it. The session already holds value 1 and
      // status 11 by then.
      if (code == kSrvMsgCrcError) {
        SysSleep(kSrvAbortPauseMs);
        return;
      }
      throw cSrvAbort{kSrvUnwindAbort, code, kSrvAbortPauseMs};
    }
    // Without a session the CRC error returns at once, with no pause and no reply fields set.
    if (code == kSrvMsgCrcError) return;
    // Does not return, so an aborting code never reaches the fatal test below.
    SrvThreadEndUnwind(code);
  }

  if (SrvErrIsFatal(code)) {
    // _Exit flushes no C streams and runs no atexit handlers or static destructors, so buffered
    // output has to be written out first. Skipping the destructors keeps them from running under
    // threads that are still working.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// Writes one entry of a hot-standby log, with the connection number in place of the session
// columns. Unlike SrvLogWrite it does not act on the abort and fatal bits, so it neither throws
// nor ends the process.
void SrvLogHsb(const char* basePath, uint32_t conn, uint32_t code, int32_t arg1, int32_t arg2,
               const char* text) {
  // Master and slave share one row per message: 0x370724 and 0x380724 both look up 0x300724. The
  // category is taken from code further down, only to choose the column text.
  const uint32_t key = code & ~0x000F0000u;
  char clean[kSrvLogLineSize / 2];
  SrvLogCleanText(clean, text, sizeof clean);

  char line[kSrvLogLineSize];
  size_t len = SrvLogStamp(line, sizeof line);
  const uint32_t cat = SrvErrCategory(code);
  SrvLogAppendF(line, sizeof line, &len, "%03x  %s  %s", conn, ClassText(code),
                cat == kSrvCatMaster ? "master  " : cat == kSrvCatSlave ? "slave   " : "");
  char msg[kSrvLogLineSize];
  const Message* m = Find(kHsbMessages, key);
  if (m == nullptr) {
    // Prints the key, so the number in the log lacks the category that was passed in.
    std::snprintf(msg, sizeof msg, "unspecified error %d", int32_t(key));
  } else {
    switch (m->kind) {
      case kInt1: std::snprintf(msg, sizeof msg, m->text, arg1); break;
      case kInt2: std::snprintf(msg, sizeof msg, m->text, arg1, arg2); break;
      case kText: std::snprintf(msg, sizeof msg, m->text, clean); break;
      case kTextInt: std::snprintf(msg, sizeof msg, m->text, clean, arg1); break;
      default: std::snprintf(msg, sizeof msg, "%s", m->text); break;
    }
  }
  // The limit is two bytes below the buffer size, which leaves room for CR LF after a message that
  // is cut.
  SrvLogAppendF(line, sizeof line - 2, &len, "%s", msg);
  line[len++] = '\r';
  line[len++] = '\n';

  char path[kPathSize];
  // Without a base path, the entry goes to the log in the server directory.
  if (basePath != nullptr)
    std::snprintf(path, sizeof path, "%s.hsb", basePath);
  else
    ServerFile(path, sizeof path, "t52_serv.hsb");
  {
    // One mutex serves all areas here, while each area's ".err" file has its own. The block ends
    // before the alert call, so a hook that writes a hot-standby entry does not lock it again.
    std::lock_guard<std::mutex> hold(gHsbLogMu);
    SrvLogFileAppend(path, kSrvHsbHeader, line, uint32_t(len), nullptr);
  }
  const uint32_t cls = SrvErrClass(code);
  if (cls != kSrvClassInfo && cls != kSrvClassSystem) {
    // The hook gets the key without its category, so an alert does not tell master from slave by
    // the code.
    if (tSrvHookAlertAdd alert = gAlertAdd.load()) alert(path, key);
  }
}
