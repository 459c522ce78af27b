// Many clients at once on the real server, over TCP: 8 and 16 clients run
// transactions on one file whose keys interleave (every leaf holds keys of
// several clients, so their changes meet on the same segments): inserts,
// replaces, deletes and reads, inner levels committed or rolled back,
// commits and rollbacks; write conflicts run requests again, cycles of
// waits end the transaction of a deadlock victim. The cache is far smaller
// than the area, so images are evicted, swapped to ".trs" and flushed by
// early checkpoints while other sessions read and copy them.
//
// Each client keeps a model of its own keys: what it committed, in order.
// The file equals the models while the server runs, after a clean stop and
// start, and after kill -9 in the middle of the load each client's keys
// are exactly its model after some prefix of its commits (the checkpoint
// the rollback restored holds whole transactions, none torn; a commit that
// got no reply may or may not be in it). The closed area passes the
// structural check, and no log holds an internal or a damage line.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;
using Model = std::map<std::string, std::string>;
using Changes = std::map<std::string, std::optional<std::string>>;   // nullopt: deleted

// Rounds of the load; the sanitizer builds run fewer (each still crosses
// many checkpoints). T52_CONTENTION_ROUNDS overrides.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRoundScale = 3;
#else
constexpr int kRoundScale = 1;
#endif

int Rounds(int clients) {
  if (const char* v = std::getenv("T52_CONTENTION_ROUNDS"); v && std::atoi(v) > 0)
    return std::atoi(v);
  return (clients <= 8 ? 2000 : 1000) / kRoundScale;
}

void Apply(Model& m, const Changes& ch) {
  for (const auto& [k, v] : ch) {
    if (v) m[k] = *v;
    else m.erase(k);
  }
}

// One client: its connection, its keys (slot i is key index i * clients +
// id), its committed model and the transactions it committed since Mark.
class Worker {
 public:
  Worker(int id, int clients, int slots, int phase, std::unique_ptr<TestDbClient> c)
      : id_(id), clients_(clients), slots_(slots), c_(std::move(c)),
        rnd_(uint32_t(7919 * id + 104729 * phase + clients)) {}

  const Model& committed() const { return committed_; }
  void SetCommitted(const Model& m) { committed_ = m; }
  void Mark() {
    log_.clear();
    inflight_.reset();
  }
  bool Owns(const std::string& key) const {
    return key.size() == 7 && key[0] == 'k' && std::atoi(key.c_str() + 1) % clients_ == id_;
  }
  const std::string& failure() const { return failure_; }
  bool lost() const { return lost_; }
  int commits = 0, rollbacks = 0, victims = 0, waits = 0;

  // Runs rounds transactions; stops early when the server goes away (lost).
  // Every commit adds one to *committedAll.
  void Run(int rounds, std::atomic<int>* committedAll) {
    for (int r = 0; r < rounds && !lost_ && failure_.empty(); ++r) Round(r, committedAll);
    c_->Close();
  }

  // The states this client's keys may be in after a crash: its model at
  // the mark, after each commit since, and after a commit that got no reply.
  std::vector<Model> Candidates(const Model& atMark) const {
    std::vector<Model> out{atMark};
    for (const Changes& ch : log_) {
      out.push_back(out.back());
      Apply(out.back(), ch);
    }
    if (inflight_) {
      out.push_back(out.back());
      Apply(out.back(), *inflight_);
    }
    return out;
  }

 private:
  std::string KeyOf(int slot) const {
    char k[16];
    std::snprintf(k, sizeof k, "k%06d", slot * clients_ + id_);
    return k;
  }
  std::optional<std::string> View(const std::string& k) const {
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l)
      if (auto it = l->find(k); it != l->end()) return it->second;
    if (auto it = committed_.find(k); it != committed_.end()) return it->second;
    return std::nullopt;
  }
  std::string Body(int round, int op) {
    char head[48];
    std::snprintf(head, sizeof head, "<c%02d r%05d o%02d>", id_, round, op);
    std::string d = head;
    d.resize(600 + rnd_() % 400, char('a' + (round + op + id_) % 26));
    return d;
  }
  void Fail(const std::string& what, const TestDbReply& r) {
    if (!failure_.empty()) return;
    std::ostringstream o;
    o << "client " << id_ << ": " << what << ": rc " << r.rc << " error " << int(r.error)
      << " status 0x" << std::hex << r.status;
    failure_ = o.str();
  }
  // false when the round ends here (lost, victim or failure).
  bool Check(const TestDbReply& r, uint16_t want, const char* what) {
    if (!r.ok()) {
      lost_ = true;
      return false;
    }
    if (r.waiting) ++waits;
    if (r.error == kErrorUnwound && r.status == 32) {
      ++victims;   // the server rolled the whole transaction back
      levels_.clear();
      return false;
    }
    if (r.error != 0 || r.status != want) {
      Fail(what, r);
      return false;
    }
    return true;
  }

  bool Op(int round, int op) {
    const std::string k = KeyOf(int(rnd_() % uint32_t(slots_)));
    const std::optional<std::string> now = View(k);
    const uint32_t pick = rnd_() % 100;
    if (!now) {
      const std::string d = Body(round, op);
      if (!Check(c_->Insert(kRoadFile, k, d, kInsertOnly), kOk, "insert")) return false;
      levels_.back()[k] = d;
    } else if (pick < 45) {
      const std::string d = Body(round, op);
      if (!Check(c_->Insert(kRoadFile, k, d, kReplaceOnly), kOk, "replace")) return false;
      levels_.back()[k] = d;
    } else if (pick < 70) {
      if (!Check(c_->Delete(kRoadFile, k), kOk, "delete")) return false;
      levels_.back()[k] = std::nullopt;
    } else {
      TestDbReply r = c_->Read(kRoadFile, k);
      if (!Check(r, kOk, "read")) return false;
      if (r.key != k || r.data != *now) {
        Fail("read " + k + " gave " + r.key + " " + r.data.substr(0, 20) + ", not " + now->substr(0, 20), r);
        return false;
      }
    }
    return true;
  }

  void Round(int round, std::atomic<int>* committedAll) {
    levels_.assign(1, Changes{});
    if (!Check(c_->Begin(), kOk, "begin")) return;
    const int ops = 4 + int(rnd_() % 7);
    const int inner = rnd_() % 5 == 0 ? int(rnd_() % uint32_t(ops)) : -1;
    for (int op = 0; op < ops; ++op) {
      if (op == inner) {
        if (!Check(c_->Begin(), kOk, "inner begin")) return;
        levels_.emplace_back();
        for (int i = 0; i < 3; ++i)
          if (!Op(round, 20 + i)) return;
        const bool keep = rnd_() % 3 != 0;
        if (!Check(keep ? c_->Commit() : c_->Rollback(false), kOk, "inner end")) return;
        Changes top = std::move(levels_.back());
        levels_.pop_back();
        if (keep)
          for (auto& [key, v] : top) levels_.back()[key] = v;
      }
      if (!Op(round, op)) return;
    }
    if (rnd_() % 5 == 0) {
      if (!Check(c_->Rollback(true), kOk, "rollback")) return;
      ++rollbacks;
      return;
    }
    TestDbReply r = c_->Commit();
    if (!r.ok()) {
      inflight_ = levels_.front();   // sent: it may have landed
      lost_ = true;
      return;
    }
    if (!Check(r, kOk, "commit")) return;
    Apply(committed_, levels_.front());
    log_.push_back(levels_.front());
    ++commits;
    committedAll->fetch_add(1);
  }

  const int id_, clients_, slots_;
  std::unique_ptr<TestDbClient> c_;
  std::mt19937 rnd_;
  Model committed_;
  std::vector<Changes> levels_;   // the open transaction's levels, outermost first
  std::vector<Changes> log_;
  std::optional<Changes> inflight_;
  std::string failure_;
  bool lost_ = false;
};

class ManyClientsTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // An area of 32 MB and a cache of 2 MB (1024 frames, the least that
    // admits 16 users and the checker): the tree of thousands of leaves
    // does not fit, and commits fill the cache to the early checkpoint
    // every few dozen transactions.
    std::filesystem::remove(base_ + ".ca1");
    AreaBuildSpec spec;
    spec.segments = 16384;
    std::string error;
    ASSERT_EQ(0, AreaBuildFile(base_.c_str(), spec, &error)) << error;
    std::ofstream(srv_ + "/t52_serv.ars", std::ios::binary)
        << "[AreaTable]\r\n[Area]\r\n<Name='road'>\r\n<CA1='" << base_ << "'>\r\n"
        << "<Cache=2048>\r\n<CloseDelay=43200>\r\n<TransactionLog=1>\r\n";
  }

  // A client of its own (not the fixture's: a kill must not free it under
  // its thread) that opened the area, joined and attached; null otherwise.
  std::unique_ptr<TestDbClient> Join() {
    auto c = std::make_unique<TestDbClient>();
    const int rc = c->Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort);
    EXPECT_EQ(0, rc) << "connect";
    if (rc != 0) return nullptr;
    TestDbReply o = c->OpenArea(areaId_);
    EXPECT_TRUE(o.ok() && o.status == 0)
        << "open: rc " << o.rc << " status " << o.status;
    if (!o.ok() || o.status != 0) return nullptr;
    TestDbReply a = c->Attach();
    EXPECT_TRUE(a.ok() && a.status == 0) << "attach: rc " << a.rc << " status " << a.status;
    if (!a.ok() || a.status != 0) return nullptr;
    return c;
  }

  // True once a flush of the transaction log has ended: a block of one of
  // the log files starts with "BEND" (log-only flush, as the early flush
  // is) or "TERM" (checkpoint). The open that started the server removed
  // the logs of earlier runs.
  bool FlushEnded() {
    for (const char* ext : {".tl1", ".tl2", ".tl3"}) {
      const std::string log = ScmSlurp(File(ext));
      for (size_t at = 0; at + 4 <= log.size(); at += 65536) {
        const std::string tag = log.substr(at, 4);
        if (tag == "BEND" || tag == "TERM") return true;
      }
    }
    return false;
  }

  // Runs every worker on a thread of its own; with killAfter > 0 the
  // server is killed -9 once a flush of this load has ended and killAfter
  // more transactions committed after it.
  void RunLoad(std::vector<std::unique_ptr<Worker>>& ws, int rounds, int killAfter) {
    std::atomic<int> committed{0}, running{int(ws.size())};
    std::vector<std::thread> threads;
    for (auto& w : ws)
      threads.emplace_back([&w, rounds, &committed, &running] {
        w->Run(rounds, &committed);
        --running;
      });
    if (killAfter > 0) {
      int from = 0;
      EXPECT_TRUE(WaitFor(
          [&] {
            from = committed.load();
            return FlushEnded() || running.load() == 0;
          },
          240000))
          << "no flush after " << committed.load() << " commits";
      EXPECT_TRUE(WaitFor([&] { return committed.load() >= from + killAfter || running.load() == 0; },
                          240000))
          << committed.load() << " commits";
      EXPECT_GT(running.load(), 0) << "every client stopped before the kill";
      KillServer();
    }
    for (auto& t : threads) t.join();
    for (auto& w : ws) EXPECT_EQ("", w->failure());
  }

  std::vector<std::unique_ptr<Worker>> Workers(int n, int slots) {
    std::vector<std::unique_ptr<Worker>> ws;
    for (int i = 0; i < n; ++i) {
      auto c = Join();
      EXPECT_NE(nullptr, c) << "client " << i;
      if (!c) break;
      ws.push_back(std::make_unique<Worker>(i, n, slots, 0, std::move(c)));
    }
    return ws;
  }

  // Re-attaches every worker after a restart.
  void Rejoin(std::vector<std::unique_ptr<Worker>>& ws, int n, int slots) {
    for (int i = 0; i < n; ++i) {
      auto c = Join();
      ASSERT_NE(nullptr, c) << "client " << i;
      auto w = std::make_unique<Worker>(i, n, slots, 1, std::move(c));
      w->SetCommitted(ws[size_t(i)]->committed());
      ws[size_t(i)] = std::move(w);
    }
  }

  static Model All(const std::vector<std::unique_ptr<Worker>>& ws) {
    Model m;
    for (auto& w : ws) m.insert(w->committed().begin(), w->committed().end());
    return m;
  }

  Model FileNow() {
    auto c = Join();
    EXPECT_NE(nullptr, c);
    Model m;
    if (!c) return m;
    TestDbReply r = c->Read(kRoadFile, std::string(1, '\0'));   // the first entry: not found, the next
    if (r.ok() && r.status == kNotFound) r.status = kOk;
    for (int guard = 0; guard < 1000000 && r.ok() && r.status == kOk; ++guard) {
      m[r.key] = r.data;
      r = c->Next(kRoadFile, r.key);
    }
    EXPECT_TRUE(r.ok());
    return m;
  }

  // After the test, whatever it ended with: no line of category INTERNAL
  // and no damage line in the server log or the area's error log.
  void TearDown() override {
    if (up_) StopServer();
    for (const std::string& path : {srv_ + "/t52_serv.err", File(".err")}) {
      std::istringstream in(ScmSlurp(path));
      size_t bad = 0;
      std::string shown;
      for (std::string line; std::getline(in, line);)
        if (line.find("INTERNAL") != std::string::npos || line.find("damaged") != std::string::npos) {
          if (bad++ < 5) shown += line + "\n";
        }
      EXPECT_EQ(0u, bad) << path << ":\n" << shown;
      if (HasFailure()) {
        const std::string text = ScmSlurp(path);
        std::printf("--- end of %s\n%s\n", path.c_str(),
                    text.substr(text.size() > 3000 ? text.size() - 3000 : 0).c_str());
      }
    }
    RoadTest::TearDown();
  }

  // The keys where two states differ (a few, for the failure message).
  static std::string Diff(const Model& want, const Model& got) {
    std::string out;
    int n = 0;
    auto show = [](const Model& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string("(none)") : it->second.substr(0, 22);
    };
    Model keys = want;
    keys.insert(got.begin(), got.end());
    for (const auto& [k, d] : keys) {
      if (show(want, k) == show(got, k) && (want.count(k) == got.count(k)) &&
          (!want.count(k) || want.at(k) == got.at(k)))
        continue;
      if (n++ < 6) out += k + ": want " + show(want, k) + " got " + show(got, k) + "\n";
    }
    return std::to_string(n) + " keys differ\n" + out;
  }

  void Suite(int n) {
    const int slots = 5600 / n;   // about 4500 live entries at the end
    StartServer();
    {
      auto c = Join();
      ASSERT_NE(nullptr, c);
      ASSERT_EQ(kOk, c->CreateFile(kRoadFile).status);
    }
    // The load, then the file as the models say, live and after a clean
    // stop and start.
    std::vector<std::unique_ptr<Worker>> ws = Workers(n, slots);
    ASSERT_EQ(size_t(n), ws.size());
    RunLoad(ws, Rounds(n), 0);
    int commits = 0, rollbacks = 0, victims = 0, waits = 0;
    for (auto& w : ws) {
      EXPECT_FALSE(w->lost());
      commits += w->commits;
      rollbacks += w->rollbacks;
      victims += w->victims;
      waits += w->waits;
    }
    std::printf("[ load ] %d clients: %d commits, %d rollbacks, %d deadlock victims, %d long waits\n", n,
                commits, rollbacks, victims, waits);
    EXPECT_GT(rollbacks, 0);
    const Model want = All(ws);
    Model now = FileNow();
    EXPECT_TRUE(want == now) << "live: " << Diff(want, now);
    StopServer();
    StartServer();
    now = FileNow();
    EXPECT_TRUE(want == now) << "after stop and start: " << Diff(want, now);

    // The load again, killed -9 in its middle: each client's keys are its
    // model after a prefix of its commits.
    ASSERT_NO_FATAL_FAILURE(Rejoin(ws, n, slots));
    for (auto& w : ws) w->Mark();
    RunLoad(ws, 100000, commits / 10);
    int commitsB = 0;
    for (auto& w : ws) commitsB += w->commits;
    std::printf("[ load ] killed after %d commits\n", commitsB);
    StartServer();
    const Model after = FileNow();
    size_t landed = 0;
    for (auto& w : ws) {
      Model mine;
      for (const auto& [k, d] : after)
        if (w->Owns(k)) mine[k] = d;
      Model atMark;
      for (const auto& [k, d] : want)
        if (w->Owns(k)) atMark[k] = d;
      const std::vector<Model> cand = w->Candidates(atMark);
      size_t at = 0;
      while (at < cand.size() && cand[at] != mine) ++at;
      EXPECT_LT(at, cand.size()) << "client's keys are no prefix of its commits (" << cand.size() - 1
                                 << " commits since the mark)";
      if (at < cand.size()) {
        landed += at;
        w->SetCommitted(cand[at]);
      }
    }
    EXPECT_GT(landed, 0u) << "no checkpoint during the killed load";
    size_t known = 0;
    for (auto& w : ws) known += w->committed().size();
    EXPECT_EQ(known, after.size()) << "keys that no client wrote";
    const std::string rbl = ScmSlurp(File(".rbl"));
    EXPECT_NE(std::string::npos, rbl.find("BLOCKS RESTORED")) << rbl;
    StopServer();

    RoadAreaCheck check = RoadCheckArea(base_);
    EXPECT_TRUE(check.ok);
    const auto& entries = check.files[kRoadFile];
    EXPECT_TRUE(Model(entries.begin(), entries.end()) == All(ws));
    EXPECT_GE(check.leaves[kRoadFile], 2000u) << "a tree of thousands of leaves";
    std::printf("[ load ] %zu entries in %u leaves at the end\n", entries.size(), check.leaves[kRoadFile]);
  }
};

TEST_F(ManyClientsTest, EightClients) { Suite(8); }
TEST_F(ManyClientsTest, SixteenClients) { Suite(16); }

}  // namespace
