// hsbproto.h - what the hot-standby master and standby share: the
// messages in "XEMS" frames (foundation/msgexc.h), their lists, items and
// statuses, the header rules that decide which copy is current, the log
// keys, and the lookups of an area and its copy's header.
// Also the base both sides' connections share (cSrvMsBase).
// Not here: the image of a full copy (hsbimage.h); the master and the
// standby themselves.
//
// All messages are sent by the master; the standby answers with the
// replies 16 (status), 17 (hello) and 18 (login). The 132-byte area header
// travels in host order with the protected field in its plain form, as
// the server holds it in memory. The Send calls build a whole message and
// return EndMsg's result; the Recv calls read a whole reply (or, on the
// standby, the rest of a request whose id BeginMsg took) and return the
// message's error; the Put and Get calls add or read the items of one list.
// Every value from the wire is checked before use: a header item of
// another length, a segment image that its own header contradicts, a
// segment number below 2 fail the message (-1414).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/areafmt.h"
#include "foundation/msgexc.h"
#include "srvcore/areaentry.h"

struct SrvInstance;

inline constexpr uint16_t kHsbPort = 4727;
inline constexpr const char* kHsbService = "4727";
inline constexpr uint16_t kHsbRelease = 1812;   // version 1.8.12
inline constexpr size_t kHsbAreaNameMax = 128;  // bytes of the area name, NUL included
inline constexpr uint32_t kHsbThroughputBytes = 16384;

// The partner of an HsbAddress setting: "host" or "host:port" (so that a
// pair can run on one machine), the port 4727 when none is given. host
// gets the host part, terminated (hostSize bytes). 0, -705 for an empty
// host or one that does not fit, -703 for a port that is not 1 to 65535
// in decimal digits.
int HsbParseAddress(const char* text, char* host, size_t hostSize, uint16_t* port);

// Message ids.
inline constexpr uint32_t kHsbMsgHello = 1;
inline constexpr uint32_t kHsbMsgLogin = 2;
inline constexpr uint32_t kHsbMsgPrepareCopy = 3;
inline constexpr uint32_t kHsbMsgCopy = 4;
inline constexpr uint32_t kHsbMsgActivate = 5;
inline constexpr uint32_t kHsbMsgUpdate = 6;
inline constexpr uint32_t kHsbMsgStop = 8;
inline constexpr uint32_t kHsbMsgThroughput = 9;
inline constexpr uint32_t kHsbMsgStatus = 16;      // reply: list 1 {u32 status}
inline constexpr uint32_t kHsbMsgHelloReply = 17;
inline constexpr uint32_t kHsbMsgLoginReply = 18;

// List codes.
inline constexpr uint32_t kHsbListStatus = 1;      // u32 status / result
inline constexpr uint32_t kHsbListRelease = 3;     // u16 release, u32 instance id
inline constexpr uint32_t kHsbListArea = 4;        // bytes: area name with its NUL
inline constexpr uint32_t kHsbListMode = 5;        // u8 HsbMode
inline constexpr uint32_t kHsbListHeader = 6;      // 132 bytes (also: u32 entry state)
inline constexpr uint32_t kHsbListSegment = 7;     // u32 segment, bytes: its image
inline constexpr uint32_t kHsbListFileEntry = 13;  // u32 file, root, counters; u8 flags
inline constexpr uint32_t kHsbListCounts = 14;     // u32 segment count, u64 time or 0
inline constexpr uint32_t kHsbListThroughput = 15; // 16384 zero bytes
inline constexpr uint32_t kHsbListTime = 16;       // u64 master's time (file time, UTC)

// Statuses of the replies.
inline constexpr uint32_t kHsbLoginOk = 0;
inline constexpr uint32_t kHsbLoginUnknownArea = 3;
inline constexpr uint32_t kHsbLoginNoFile = 4;
inline constexpr uint32_t kHsbLoginBadHeader = 5;
inline constexpr uint32_t kHsbLoginSameMode = 6;
inline constexpr uint32_t kHsbLoginNoAddress = 7;
inline constexpr uint32_t kHsbLoginReadOnly = 9;
inline constexpr uint32_t kHsbPrepareOk = 0;
inline constexpr uint32_t kHsbPrepareSyncOff = 8;     // the existing copy carries 0x400
inline constexpr uint32_t kHsbPrepareStillOpen = 10;  // still open after 31 waits
inline constexpr uint32_t kHsbPrepareCreate = 11;     // creating or opening the files failed
inline constexpr uint32_t kHsbPrepareSizes = 13;      // setting the file lengths failed
inline constexpr uint32_t kHsbCopyOk = 0;
inline constexpr uint32_t kHsbCopyConnection = 1;     // connection failed, or no closing list 1
inline constexpr uint32_t kHsbCopyFailed = 2;         // master's error, or a write failed
inline constexpr uint32_t kHsbResultOk = 0;           // master's result in the copy's list 1
inline constexpr uint32_t kHsbResultReadFault = 12;
inline constexpr uint32_t kHsbResultDamaged = 14;
inline constexpr uint32_t kHsbActivateOk = 0;
inline constexpr uint32_t kHsbActivateFailed = 15;
inline constexpr uint32_t kHsbUpdateOk = 0;
inline constexpr uint32_t kHsbUpdateRolledBack = 2;

// ---- the header rules ----

// The stamp a copy made or updated by the master carries: one below the
// master's (100 ns), 0 staying 0.
inline uint64_t HsbCopyStamp(uint64_t masterStamp) { return masterStamp ? masterStamp - 1 : 0; }

// 1 when copy is in step with master: the master's stamp is exactly the
// copy's + 1, and the words at 0, 4 and 8 and the eight file ends agree.
int HsbInStep(const SrvAreaHeader& master, const SrvAreaHeader& copy);

// The stamp that counts when copies are compared: 0 for a header whose
// kind is not 0 (being written, or unreadable).
inline uint64_t HsbEffectiveStamp(const SrvAreaHeader& h) {
  return (h.flags & kAreaKindMask) ? 0 : h.stamp;
}
// Kind of a header that could not be read (the status functions).
inline constexpr uint32_t kHsbKindUnreadable = 2;

// 1 when the local copy is the current one: its effective stamp above the
// remote one (unsigned), or equal and this side has HsbMode 0.
int HsbLocalIsCurrent(const SrvAreaHeader& local, const SrvAreaHeader& remote,
                      uint32_t localMode);

// The lock bits a copy carries by the standby's settings: 0x100 when
// HsbAutoActivate is 0, 0x200 when HsbAutoDiagRecover is 0.
uint32_t HsbCopyFlags(const SrvAreaEntry& standby);

// The flag word of a copy after an update: only 0x100 and 0x200 change
// (by HsbCopyFlags); 0x400 and every other bit stay as they were, since
// the standby never sets 0x400 on a copy.
uint32_t HsbUpdateFlags(uint32_t copyFlags, const SrvAreaEntry& standby);

// The bits a master adds to its own area's flag word when it activates
// its partner: 0x200 when HsbAutoDiagRecover is 0, 0x400 when HsbAutoSync
// is 0.
uint32_t HsbMasterFlags(const SrvAreaEntry& master);

// The header a copy is written with while the full copy runs: flag word
// 1 (kind 1, so it cannot be opened), stamp one below the master's.
SrvAreaHeader HsbCopyingHeader(const SrvAreaHeader& master);

// Bytes of segment seg that travel: all 2048 for segment 3, else the
// header, the used bytes and one more (used + 23); 0 for a damaged image
// (used above 2025).
uint32_t HsbSegmentImageLen(uint32_t seg, const uint8_t* image);

// ---- the messages ----

// The server instance id of the hello reply: the millisecond tick of the
// process start.
uint32_t HsbInstanceId();

// 1 hello (no lists) / 17 its reply {1: u32 0} {3: u16 release, u32 id}.
int HsbSendHello(cMsgExcSend& s);
int HsbSendHelloReply(cMsgExcSend& s, uint16_t release, uint32_t instanceId);
int HsbRecvHelloReply(cMsgExcRecv& r, uint16_t* release, uint32_t* instanceId);

// 2 login {4: area name} {5: u8 mode} / 18 {1: status} and, with status 0,
// {6: the copy's header} {6: u32 entry state}.
int HsbSendLogin(cMsgExcSend& s, const char* area, uint8_t mode);
// The login's lists into name (kHsbAreaNameMax bytes) and *mode.
int HsbRecvLogin(cMsgExcRecv& r, char* name, uint8_t* mode);
int HsbSendLoginReply(cMsgExcSend& s, uint32_t status, const SrvAreaHeader* copy,
                      uint32_t entryState);
int HsbRecvLoginReply(cMsgExcRecv& r, uint32_t* status, SrvAreaHeader* copy,
                      uint32_t* entryState);

// 16: the status reply.
int HsbSendStatus(cMsgExcSend& s, uint32_t status);
int HsbRecvStatus(cMsgExcRecv& r, uint32_t* status);

// 3 prepare copy {6: the master's header}.
int HsbSendPrepareCopy(cMsgExcSend& s, const SrvAreaHeader& master);
int HsbRecvPrepareCopy(cMsgExcRecv& r, SrvAreaHeader* master);

// 5 activate {16: u64 time}.
int HsbSendActivate(cMsgExcSend& s, uint64_t now);
int HsbRecvActivate(cMsgExcRecv& r, uint64_t* now);

// 8 stop (no lists).
int HsbSendStop(cMsgExcSend& s);

// Lists of messages 4 (copy) and 6 (update), and 9 (throughput test).
// list 6: the header as one 132-byte item.
int HsbPutHeader(cMsgExcSend& s, const SrvAreaHeader& h);
int HsbGetHeader(cMsgExcRecv& r, SrvAreaHeader* h);
// list 7: segment seg with its HsbSegmentImageLen bytes; -1 (nothing
// added) for a damaged image.
int HsbPutSegment(cMsgExcSend& s, uint32_t seg, const uint8_t* image);
// The list's items into *seg and image (2048 bytes, zeros behind the
// bytes that came).
int HsbGetSegment(cMsgExcRecv& r, uint32_t* seg, uint8_t* image);
// list 1: the master's result, or the update's closing 0.
int HsbPutResult(cMsgExcSend& s, uint32_t result);
// list 14.
int HsbPutCounts(cMsgExcSend& s, uint32_t segments, uint64_t time);
int HsbGetCounts(cMsgExcRecv& r, uint32_t* segments, uint64_t* time);
// list 13: one file-table entry with its counters as of the checkpoint.
struct HsbFileEntry {
  uint32_t file;
  uint32_t root;
  uint32_t counter1;
  uint32_t counter2;
  uint8_t flags;
};
int HsbPutFileEntry(cMsgExcSend& s, const HsbFileEntry& e);
int HsbGetFileEntry(cMsgExcRecv& r, HsbFileEntry* e);
// list 15 with its zero bytes.
int HsbPutThroughput(cMsgExcSend& s);

// ---- the log ----

// Sides: the category of a ".hsb" line.
inline constexpr uint32_t kHsbSideMaster = 7;
inline constexpr uint32_t kHsbSideStandby = 8;

// Keys; the class is part of the key: 0x7xx information ("i"), 0x1087xx
// warnings ("w"), 0x3007xx errors ("E1").
inline constexpr uint32_t kHsbLogConnectTo = 0x703;        // %s partner address
inline constexpr uint32_t kHsbLogConnectFrom = 0x704;      // %s peer address
inline constexpr uint32_t kHsbLogDisconnect = 0x705;       // %s address
inline constexpr uint32_t kHsbLogInStep = 0x706;
inline constexpr uint32_t kHsbLogSyncStarted = 0x707;
inline constexpr uint32_t kHsbLogSyncDone = 0x708;         // %d seconds (at least 1)
inline constexpr uint32_t kHsbLogOpened = 0x709;
inline constexpr uint32_t kHsbLogClosed = 0x70A;
inline constexpr uint32_t kHsbLogConnectFailed = 0x108711; // %s address, %d error
inline constexpr uint32_t kHsbLogUnknownArea = 0x108712;
inline constexpr uint32_t kHsbLogNoAddress = 0x108713;
inline constexpr uint32_t kHsbLogModeMismatch = 0x108714;
inline constexpr uint32_t kHsbLogRelease = 0x108715;       // %d own, %d partner
inline constexpr uint32_t kHsbLogReadOnly = 0x108716;
inline constexpr uint32_t kHsbLogLoopback = 0x108717;
inline constexpr uint32_t kHsbLogTransfer = 0x300720;      // any other transfer error
inline constexpr uint32_t kHsbLogCommFault = 0x300721;     // %d, socket codes -701 to -798
inline constexpr uint32_t kHsbLogFormat = 0x300722;        // %d, message codes -1401 to -1498
inline constexpr uint32_t kHsbLogLost = 0x300724;          // %s address, while streaming
inline constexpr uint32_t kHsbLogSyncFailed = 0x300734;    // %d
inline constexpr uint32_t kHsbLogDamaged = 0x300735;
inline constexpr uint32_t kHsbLogReadFault = 0x300736;
inline constexpr uint32_t kHsbLogWriteFault = 0x300737;
inline constexpr uint32_t kHsbLogOpenFailed = 0x300738;    // %d
inline constexpr uint32_t kHsbLogUpdateFailed = 0x300739;  // %d
inline constexpr uint32_t kHsbLogNoMemory = 0x300740;
// Standby: a login from a peer that the entry's HsbAddress does not name
// (%s peer address), and a clock change the system refused (%d seconds
// between the master's time and ours).
inline constexpr uint32_t kHsbLogForeignPeer = 0x108718;
inline constexpr uint32_t kHsbLogClockRefused = 0x108719;

// Writes key for side into basePath + ".hsb" (the server's "t52_serv.hsb"
// when null), conn being the socket's connection number.
void HsbLog(const char* basePath, uint32_t conn, uint32_t side, uint32_t key, int32_t arg1 = -1,
            int32_t arg2 = -1, const char* text = nullptr);
// The key of a transfer error by its code's range.
uint32_t HsbTransferKey(int code);
// Logs the transfer error code under its key.
void HsbLogTransfer(const char* basePath, uint32_t conn, uint32_t side, int code);

// ---- the connection base ----

// What a master and a standby connection share: the message exchange, the
// state (each side's own numbers), the open area (null for the
// administration's temporary masters, and on the standby until the copy
// is activated), the area entry, and the entry's base path copied from it,
// which names the ".hsb" log (none yet: the server's log).
class cSrvMsBase : public cMsgExcSck {
 public:
  explicit cSrvMsBase(SrvAreaEntry* e = nullptr) { SetEntry(e); }
  ~cSrvMsBase() override = default;

  // Binds the entry and copies its base path (null: neither).
  void SetEntry(SrvAreaEntry* e);
  // The base path for HsbLog: null while no entry names one.
  const char* LogPath() const { return basePath[0] != 0 ? basePath : nullptr; }

  std::atomic<int> state{0};
  SrvInstance* area = nullptr;
  SrvAreaEntry* entry = nullptr;
  char basePath[kSrvEntryText] = {};
};

// ---- lookups ----

// The first area-table entry whose name is exactly name, or null. The
// caller holds the area-table mutex.
SrvAreaEntry* HsbFindArea(const char* name);

// The header of the entry's copy: the open area's in-memory header while
// it is open, else the one of its first file: kHsbLoginOk,
// kHsbLoginNoFile (the file does not exist) or kHsbLoginBadHeader (any
// other failure). The caller holds the area-table mutex.
uint32_t HsbReadHeader(const SrvAreaEntry& entry, SrvAreaHeader* out);
