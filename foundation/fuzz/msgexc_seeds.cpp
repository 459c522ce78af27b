// msgexc_seeds - writes seed streams for the frame receiver's fuzz target
// into a directory: a mode byte (see msgexc_fuzz.cpp), then real messages
// with values, strings and blobs, in one or several frames, with and
// without CRC.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/msgexc.h"

namespace {

class cMemSend : public cMsgExcSend {
 public:
  std::vector<uint8_t> out;

 protected:
  int WriteBytes(const void* p, uint32_t n) override {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: msgexc_seeds <dir>\n");
    return 2;
  }
  int n = 0;
  for (uint32_t buf : {512u, 2048u}) {
    for (uint32_t opt : {0u, uint32_t(kMsgExcOptCrc)}) {
      for (int mode = 0; mode < 8; ++mode) {
        cMemSend s;
        s.SetBuffer(buf, opt);
        s.out.push_back(uint8_t(mode << 4 | (buf == 2048 ? 2 : 0)));
        for (uint32_t id = 1; id <= 2; ++id) {
          s.BeginMsg(id);
          s.BeginList(1);
          s.PutU32(id);
          s.PutU8(7);
          s.PutString("standby");
          s.BeginList(7);
          s.PutU64(0x1122334455667788ull);
          std::string big(size_t(300 * mode + 10), 'b');
          s.PutBytes(big.data(), uint32_t(big.size()));
          s.EndMsg();
        }
        std::string name = std::string(argv[1]) + "/seed" + std::to_string(n++);
        FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) return 1;
        std::fwrite(s.out.data(), 1, s.out.size(), f);
        std::fclose(f);
      }
    }
  }
  return 0;
}
