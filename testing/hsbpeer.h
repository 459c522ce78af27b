// hsbpeer.h - a scripted hot-standby standby for tests of the master: it
// listens on a free port of 127.0.0.1, answers every master connection in
// a thread of its own by the script, and records what came (header only:
// the tests that include it link the server library).
//
// It speaks the messages from their tables (server/hsbproto.h) over the
// foundation's frames and keeps nothing of a real copy: the answers are
// the script's, the images are recorded as they came. An update that ends
// without its closing list 1 is answered 2 and the connection ends, as a
// standby that rolled it back does. Every wait has a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/msgexc.h"
#include "foundation/scklisten.h"
#include "foundation/socket.h"
#include "server/hsbproto.h"

// The answers. login(n) and update(n) are asked with the number of the
// login / update (from 0) over all connections.
struct TestHsbScript {
  uint16_t release = kHsbRelease;
  uint32_t instanceId = 0x5EED;
  std::function<uint32_t(int)> loginStatus = [](int) { return kHsbLoginNoFile; };
SrvAreaHeader copyHeader{};                     // with login status 0
std::function<uint32_t(int)> entryState = [](int) { return 0u; };
uint32_t prepareStatus = kHsbPrepareOk;
uint32_t copyStatus = kHsbCopyOk;
uint32_t activateStatus = kHsbActivateOk;
std::function<uint32_t(int)> updateStatus = [](int) { return kHsbUpdateOk; };
bool silent = false;   // accept, then never answer
};

class TestHsbPeer : public cSckEvent {
 public:
  using Script = TestHsbScript;

  struct Copy {
    SrvAreaHeader header{};                  // of the prepare
    std::map<uint32_t, std::string> segs;    // the bytes as they came
    uint32_t result = 0xFFFFFFFF;            // the closing list 1 (none: all ones)
  };
  struct Update {
    uint32_t segments = 0;
    uint64_t time = 0;
    SrvAreaHeader header{};
    std::map<uint32_t, std::string> segs;
    std::vector<HsbFileEntry> files;
    bool closed = false;                     // list 1 came
  };

  explicit TestHsbPeer(Script s = Script()) : script_(std::move(s)) {}
  ~TestHsbPeer() override { Shut(); }

  // Listens; false when it cannot.
  bool Start() {
    listen_ = std::make_unique<cSckListen>(kSckKindWait, 0, 0);
    return listen_->Listen("127.0.0.1", 0, this) == 0;
  }
  uint16_t Port() const { return listen_ ? listen_->Port() : 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

  // Stops listening, ends every connection and waits for its thread.
  void Shut() {
    if (listen_) listen_->Close();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      for (auto& s : socks_)
        if (s) s->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> g(mu_);
    socks_.clear();
  }

  // Waits until cond (called under the peer's mutex) holds.
  bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 60000) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), cond);
  }

  // What came; read under Lock() or after WaitFor.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }
  std::vector<uint32_t> ids;           // every message id in order
  std::vector<std::string> logins;     // area names
  std::vector<uint8_t> modes;
  std::vector<Copy> copies;
  std::vector<Update> updates;
  int connections = 0, ended = 0, activations = 0, stops = 0;
  uint64_t throughputBytes = 0;
  int throughputTests = 0;

  // Changes the copy header of later login replies; the caller holds Lock().
  void SetCopyHeaderLocked(const std::function<void(SrvAreaHeader*)>& f) {
    f(&script_.copyHeader);
  }

  int Count(uint32_t id) {
    int n = 0;
    for (uint32_t i : ids) n += i == id;
    return n;
  }

  int OnAccept(int kind, tSysSocket s, uintptr_t, uintptr_t) override {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return 0;
    socks_.push_back(std::make_shared<cSckStd>(kind, s));
    ++connections;
    threads_.emplace_back([this, sock = socks_.back()] { Serve(sock.get()); });
    cv_.notify_all();
    return 1;
  }

 private:
  void Note(const std::function<void()>& f) {
    std::lock_guard<std::mutex> g(mu_);
    f();
    cv_.notify_all();
  }

  // The image of one list 7, with its length as it came.
  static bool GetSegment(cMsgExcRecv& r, uint32_t* seg, std::string* bytes) {
    *seg = r.GetU32();
    uint8_t type = 0;
    uint32_t len = 0;
    uint8_t buf[kSegSize];
    if (r.GetItem(&type, buf, sizeof buf, &len, 0) != 0) return false;
    bytes->assign(reinterpret_cast<const char*>(buf), len);
    return true;
  }

  void Serve(cSckStd* sock) {
    cMsgExcSck x;
    bool ok = x.Attach(sock, 2048, 64 * 1024, 0, 60000) == 0;
    cMsgExcRecv& r = x.Receiver();
    cMsgExcSend& s = x.Sender();
    while (ok) {
      uint32_t id = 0;
      if (r.BeginMsg(&id) != 0) break;
      Note([&] { ids.push_back(id); });
      if (script_.silent) {
        // Holds the connection without a word until it ends.
        uint8_t b;
        for (;;) {
          const int rc = sock->Receive(&b, 1);
          std::lock_guard<std::mutex> g(mu_);
          if (stopping_ || (rc <= 0 && rc != -2)) break;
        }
        break;
      }
      switch (id) {
        case kHsbMsgHello:
          r.EndMsg();
          ok = HsbSendHelloReply(s, script_.release, script_.instanceId) == 0;
          break;
        case kHsbMsgLogin: {
          char name[kHsbAreaNameMax];
          uint8_t mode = 0;
          ok = HsbRecvLogin(r, name, &mode) == 0;
          int n = 0;
          Note([&] {
            n = int(logins.size());
            logins.push_back(name);
            modes.push_back(mode);
          });
          SrvAreaHeader copy{};
          Note([&] { copy = script_.copyHeader; });
          const uint32_t st = script_.loginStatus(n);
          if (ok) ok = HsbSendLoginReply(s, st, &copy, script_.entryState(n)) == 0;
          break;
        }
        case kHsbMsgPrepareCopy: {
          Copy c;
          ok = HsbRecvPrepareCopy(r, &c.header) == 0;
          Note([&] { copies.push_back(c); });
          if (ok) ok = HsbSendStatus(s, script_.prepareStatus) == 0;
          break;
        }
        case kHsbMsgCopy: {
          Copy c;
          uint32_t code = 0;
          while (r.NextList(&code) == 0 && code != 0) {
            if (code == kHsbListSegment) {
              uint32_t seg = 0;
              std::string bytes;
              if (GetSegment(r, &seg, &bytes)) c.segs[seg] = bytes;
            } else if (code == kHsbListStatus) {
              c.result = r.GetU32();
            }
          }
          ok = r.EndMsg() == 0;
          Note([&] {
            if (copies.empty()) copies.emplace_back();
            copies.back().segs = c.segs;
            copies.back().result = c.result;
          });
          if (ok) ok = HsbSendStatus(s, c.result == 0xFFFFFFFF ? kHsbCopyConnection
                                        : c.result != 0      ? kHsbCopyFailed
                                                             : script_.copyStatus) == 0;
          break;
        }
        case kHsbMsgActivate: {
          uint64_t now = 0;
          ok = HsbRecvActivate(r, &now) == 0;
          Note([&] { ++activations; });
          if (ok) ok = HsbSendStatus(s, script_.activateStatus) == 0;
          break;
        }
        case kHsbMsgUpdate: {
          Update u;
          uint32_t code = 0;
          while (r.NextList(&code) == 0 && code != 0) {
            if (code == kHsbListCounts) {
              HsbGetCounts(r, &u.segments, &u.time);
            } else if (code == kHsbListHeader) {
              HsbGetHeader(r, &u.header);
            } else if (code == kHsbListSegment) {
              uint32_t seg = 0;
              std::string bytes;
              if (GetSegment(r, &seg, &bytes)) u.segs[seg] = bytes;
            } else if (code == kHsbListFileEntry) {
              HsbFileEntry e{};
              HsbGetFileEntry(r, &e);
              u.files.push_back(e);
            } else if (code == kHsbListStatus) {
              r.GetU32();
              u.closed = true;
            }
          }
          ok = r.EndMsg() == 0;
          int n = 0;
          Note([&] {
            n = int(updates.size());
            updates.push_back(u);
          });
          const uint32_t st = u.closed ? script_.updateStatus(n) : kHsbUpdateRolledBack;
          if (ok) ok = HsbSendStatus(s, st) == 0;
          if (!u.closed) ok = false;   // a cut update ends the connection
          break;
        }
        case kHsbMsgStop:
          r.EndMsg();
          Note([&] { ++stops; });
          ok = HsbSendStatus(s, 0) == 0;
          break;
        case kHsbMsgThroughput: {
          uint64_t bytes = 0;
          uint32_t code = 0;
          while (r.NextList(&code) == 0 && code == kHsbListThroughput) {
            uint8_t type = 0;
            uint32_t len = 0;
            static thread_local uint8_t buf[kHsbThroughputBytes];
            if (r.GetItem(&type, buf, sizeof buf, &len, 0) != 0) break;
            bytes += len;
          }
          r.EndMsg();
          Note([&] {
            throughputBytes += bytes;
            ++throughputTests;
          });
          break;
        }
        default:
          r.EndMsg();
          break;
      }
    }
    sock->Close();
    Note([&] { ++ended; });
  }

  Script script_;
  std::unique_ptr<cSckListen> listen_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<cSckStd>> socks_;
  std::vector<std::thread> threads_;
};
