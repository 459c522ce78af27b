// hsbmaster.h - the hot-standby master: the side that opens an area
// normally, keeps its partner's copy current and streams every checkpoint
// to it; and the temporary masters of the administration (pair status,
// clearing header flags, hand-over, throughput test).
// Owns: cSrvMaster and its states, the flat Hsb* entry functions, the hook
// tables it installs into the area run time, the engine and the manager.
// Not here: the messages, the header rules and the connection base both
// sides share (hsbproto.h), the image of a full copy (hsbimage.h), the
// standby side.
//
// The master has no thread of its own. Its cycle runs in the area's
// flush-timer thread and its update inside the checkpoints, both under the
// area's checkpoint mutex, so they never overlap; suspend and resume take
// that mutex too. Other threads read only the atomic state, the busy mark
// and the byte count (the socket pointer is swapped under the master's own
// mutex). The temporary masters use their own connections and read the
// area's header only under its header mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/areafmt.h"
#include "server/hsbproto.h"
#include "srvcore/areaentry.h"

class cSckStd;
struct SrvInstance;
struct SrvHsbPair;

// States of a master.
inline constexpr int kHsbStateDisconnected = 0;
inline constexpr int kHsbStateConnected = 1;
inline constexpr int kHsbStateHello = 2;        // hello accepted
inline constexpr int kHsbStateLoggedIn = 3;
inline constexpr int kHsbStateCopy = 4;         // a full copy is needed or runs (or refused: 0x400)
inline constexpr int kHsbStateInStep = 5;       // ready to activate
inline constexpr int kHsbStateStreaming = 6;    // partner copy open, updates streamed
inline constexpr int kHsbStateUpdate = 7;       // an update message is being built
inline constexpr int kHsbStateStopped = 8;

// Logins at the area's open while the partner's copy is open, a second
// apart, before a full copy starts.
inline constexpr int kHsbOpenLoginRetries = 30;
// The time item of an update: at most once in this many 100 ns.
inline constexpr uint64_t kHsbTimeItemEvery = 60ull * 60 * 10000000ull;
// The throughput test sends for this long (microseconds).
inline constexpr uint64_t kHsbThroughputUs = 10000000ull;

class cSrvMaster : public cSrvMsBase {
 public:
  // waitMs: the wait for each message part; 0 takes HsbMessageTimeout.
  explicit cSrvMaster(SrvAreaEntry* e, uint32_t waitMs = 0);
  ~cSrvMaster() override;   // disconnects

  // The steps; each does nothing outside its state.
  void Connect();
  void Hello();
  // Login: true with the reply's status in *status; false after a
  // transfer error (disconnected then).
  bool Login(uint32_t* status);
  void FullCopy(int atOpen);
  void Activate();
  void Stop();
  void Disconnect();
  int Cycle(int atOpen);
  void Suspend(int on);

  // The update inside a checkpoint.
  int Begin();
  void SendHeader();
  // image null: the checkpoint could not read the segment; the update
  // then fails as a whole.
  void SendSegment(uint32_t seg, const uint8_t* image);
  void SendFileEntry(uint16_t file, uint32_t root, int32_t runNo, int32_t negCount, uint8_t mode);
  void End();

  uint64_t Bytes();
  void SetHeader();   // the area's in-memory header into header

  cSckStd* sock = nullptr;         // mu guards the pointer for Bytes
  std::mutex mu;
  std::atomic<bool> suspended{false};   // written under the checkpoint mutex, read by the cycle
  uint32_t lastStatus = 0;         // or 1 after a transfer error
  int lastError = 0;
  uint64_t lastTimeSent = 0;
  SrvAreaHeader header{};          // the area's, host order
  SrvAreaHeader partnerHeader{};   // from the login reply
  uint32_t partnerState = 0;
  uint16_t partnerRelease = 0;
  uint32_t partnerId = 0;
  std::atomic<int> copying{0};     // a full copy holds the area's window
  bool updateFailed = false;       // a segment of this update did not go out
  uint32_t waitMs_;

 private:
  // The result of one exchange: true when rc is 0; else the transfer error
  // is logged and the master disconnects.
  bool Check(int rc);
  uint32_t Conn() const;
  void Log(uint32_t key, int32_t arg1 = -1, int32_t arg2 = -1, const char* text = nullptr);
};

// The area run time's handle is the master itself.
struct SrvHsbMaster : cSrvMaster {
  using cSrvMaster::cSrvMaster;
};

// ---- flat entry functions (a null master: nothing, 0; the cycle 1) ----
SrvHsbMaster* HsbMasterCreate(SrvAreaEntry* e);
void HsbMasterSetArea(SrvHsbMaster* m, SrvInstance* a);
void HsbMasterDestroy(SrvHsbMaster* m);
void HsbMasterSetHeader(SrvHsbMaster* m);
void HsbMasterSuspend(SrvHsbMaster* m, int on);
int HsbMasterCycle(SrvHsbMaster* m, int atOpen);
int HsbMasterConnected(SrvHsbMaster* m);
int HsbMasterStreaming(SrvHsbMaster* m);
uint64_t HsbMasterBytes(SrvHsbMaster* m);
uint32_t HsbMasterState(SrvHsbMaster* m);

// ---- administration: each makes a temporary master for e ----
// The caller holds the area-table mutex. Each exchange with the partner
// waits at most HsbConnectionTimeout seconds, so that a partner that does
// not answer cannot stall the manager for the message time-out.
void HsbPairStatus(SrvAreaEntry* e, uint8_t status[4], uint32_t* localKind,
                   uint32_t* remoteKind, uint64_t* localStamp, uint64_t* remoteStamp);
// bits among 0x100, 0x200, 0x400: 0 or an error.
int HsbClearHeaderFlags(SrvAreaEntry* e, uint32_t bits);
// Lowers the local stamp by 2 so that the partner's copy becomes the
// current one: 0, -1 unless the pair is in step and the area closed, or an
// error.
int HsbHandOver(SrvAreaEntry* e);
// 10 s of throughput lists: 0, -12 or the connect / send error; *kbs the
// KB per second.
int HsbThroughputTest(SrvAreaEntry* e, uint32_t* kbs);

// The pair status bytes from the two headers (the remote one null without
// a partner); what HsbPairStatus computes once it has them.
void HsbPairCompute(const SrvAreaEntry& e, const SrvAreaHeader& local,
                    const SrvAreaHeader* remote, SrvHsbPair* out);

// Installs the master into the area run time, the engine and the manager.
// At start, before any area opens.
void HsbMasterInstall();
