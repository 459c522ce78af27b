// hsbmasterpeer.h - a scripted hot-standby master for the standby's tests:
// it connects to a standby listener (optionally from a chosen local
// address), speaks the messages of hsbproto.h one call each, copies an
// area's files as a master would, and sends updates built by the test,
// well-formed or not. Header only: its users link the server library.
// One object belongs to one thread; every wait has the exchange's deadline.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/msgexc.h"
#include "foundation/socket.h"
#include "platform/pf_socket.h"
#include "server/hsbimage.h"
#include "server/hsbproto.h"
#include "srvcore/areaentry.h"

class TestHsbMaster {
 public:
  TestHsbMaster() = default;
  ~TestHsbMaster() { Close(); }
  TestHsbMaster(const TestHsbMaster&) = delete;
  TestHsbMaster& operator=(const TestHsbMaster&) = delete;

  // Connects to 127.0.0.1:port; from (dotted) binds the local end first.
  // Buffers as a master's: 64 KB out, 2048 in. 0 or a socket code.
  int Connect(uint16_t port, const char* from = nullptr, uint32_t waitMs = 20000) {
    Close();
    const int fd = PfSckOpenStream();
    if (fd < 0) return fd;
    uint32_t local = 0, target = 0;
    PfSckParseDotted("127.0.0.1", &target);
    int rc = 0;
    if (from != nullptr && (rc = PfSckParseDotted(from, &local)) == 0) rc = PfSckBind(fd, local, 0);
    if (rc == 0) rc = PfSckConnect(fd, target, port, 5000);
    if (rc != 0) {
      PfSckClose(fd);
      return rc;
    }
    sock_ = std::make_unique<cSckStd>(kSckKindWait | kSckKindNoDelay, fd);
    return ex_.Attach(sock_.get(), 64 * 1024, 2048, 0, waitMs);
  }
  // Closes the connection (a master that went away).
  void Close() {
    if (sock_) sock_->Close();
    sock_.reset();
  }
  bool Connected() const { return sock_ != nullptr; }
  cMsgExcSend& Out() { return ex_.Sender(); }
  cMsgExcRecv& In() { return ex_.Receiver(); }

  int Hello(uint16_t* release, uint32_t* id) {
    if (int rc = HsbSendHello(Out())) return rc;
    return HsbRecvHelloReply(In(), release, id);
  }
  // Login; *copy and *state with status 0.
  int Login(const char* area, uint8_t mode, uint32_t* status, SrvAreaHeader* copy = nullptr,
            uint32_t* state = nullptr) {
    SrvAreaHeader h{};
    uint32_t st = 0;
    if (int rc = HsbSendLogin(Out(), area, mode)) return rc;
    int rc = HsbRecvLoginReply(In(), status, &h, &st);
    if (copy) *copy = h;
    if (state) *state = st;
    return rc;
  }
  int Prepare(const SrvAreaHeader& master, uint32_t* status) {
    if (int rc = HsbSendPrepareCopy(Out(), master)) return rc;
    return HsbRecvStatus(In(), status);
  }
  // Sends the copy of the area at basePath (its files read directly):
  // segments 2 .. size as a master sends them, then list 1 with result.
  // After `segments` images (when below the area's) the connection is
  // closed instead, as by a master that died mid-copy (returns 1 then).
  int CopyArea(const std::string& basePath, uint32_t result, uint32_t* status,
               uint32_t segments = UINT32_MAX) {
    HsbImage img;
    if (int rc = OpenSource(basePath, &img)) return rc;
    Out().BeginMsg(kHsbMsgCopy);
    uint32_t sent = 0;
    for (uint32_t s = 2; s <= img.header.size; ++s) {
      if (sent == segments) {
        HsbImageClose(&img);
        Close();
        return 1;
      }
      const uint8_t* p = HsbImageGetSegment(&img, s);
      if (p == nullptr) break;
      HsbPutSegment(Out(), s, p);
      ++sent;
    }
    HsbImageClose(&img);
    HsbPutResult(Out(), result);
    if (int rc = Out().EndMsg()) return rc;
    return HsbRecvStatus(In(), status);
  }
  int Activate(uint64_t now, uint32_t* status) {
    if (int rc = HsbSendActivate(Out(), now)) return rc;
    return HsbRecvStatus(In(), status);
  }
  // An update whose lists the test adds (lists 14, 6, 7, 13, 1 as it
  // likes); then the status reply. A reply that never comes because the
  // standby ended the connection gives the receive's code.
  int Update(const std::function<void(cMsgExcSend&)>& lists, uint32_t* status) {
    Out().BeginMsg(kHsbMsgUpdate);
    lists(Out());
    if (int rc = Out().EndMsg()) return rc;
    return HsbRecvStatus(In(), status);
  }
  int Stop(uint32_t* status) {
    if (int rc = HsbSendStop(Out())) return rc;
    return HsbRecvStatus(In(), status);
  }

  // The header of the area at basePath as a master sends it (host order,
  // protected field plain).
  static int ReadHeader(const std::string& basePath, SrvAreaHeader* out) {
    HsbImage img;
    int rc = OpenSource(basePath, &img, false);
    if (rc == 0) *out = img.header;
    HsbImageClose(&img);
    return rc;
  }

 private:
  static int OpenSource(const std::string& basePath, HsbImage* img, bool worker = true) {
    HsbImageInit(img);
    SrvAreaEntry e;
    std::strncpy(e.ca[0], basePath.c_str(), sizeof e.ca[0] - 1);
    return HsbImageOpenEntry(img, e, kHsbImageAll | (worker ? kHsbImageWorker : 0), nullptr);
  }

  std::unique_ptr<cSckStd> sock_;
  cMsgExcSck ex_;
};

// A segment image as the wire carries it: type, tree, used bytes, and the
// mark repeated over the used part.
inline std::vector<uint8_t> TestHsbImage(uint16_t type, uint16_t tree, uint16_t used,
                                         const std::string& mark) {
  std::vector<uint8_t> img(kSegSize, 0);
  SegHeader h{};
  h.type = type;
  h.tree = tree;
  h.used = used;
  SegHeaderPut(img.data(), h);
  for (size_t i = 0; !mark.empty() && i + mark.size() <= used; i += mark.size())
    std::memcpy(img.data() + kSegHeaderSize + i, mark.data(), mark.size());
  return img;
}
