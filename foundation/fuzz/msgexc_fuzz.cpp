// msgexc_fuzz - libFuzzer target for the frame receiver (scripts/fuzz.sh).
// The first byte picks the receive buffer size, the options and the
// getters used; the rest is the byte stream from the peer. Any input must
// end with a code: no crash, no hang, no read or write out of bounds, no
// block bigger than the bytes that came, every string terminated inside
// the caller's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/heap.h"
#include "foundation/msgexc.h"

namespace {

class cFuzzRecv : public cMsgExcRecv {
 public:
  const uint8_t* in = nullptr;
  size_t size = 0, pos = 0;

 protected:
  int ReadBytes(void* p, uint32_t n) override {
    if (size - pos < n) return -710;
    std::memcpy(p, in + pos, n);
    pos += n;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  cFuzzRecv r;
  r.in = data + 1;
  r.size = size - 1;
  const uint32_t sizes[] = {512, 600, 2048, 65536};
  if (r.SetBuffer(sizes[mode & 3], mode & 0x0C)) return 0;
  for (int msg = 0; msg < 64; ++msg) {
    uint32_t id = 0;
    if (r.BeginMsg(&id)) return 0;
    uint32_t code = 0;
    int step = 0;
    while (r.NextList(&code) == 0 && code != 0) {
      for (int i = 0; i < 16 && r.Error() == 0; ++i, ++step) {
        switch (((mode >> 4) + step) & 7) {
          case 0: r.GetU32(); break;
          case 1: r.GetU8(); break;
          case 2: {
            char buf[7];
            std::memset(buf, 'x', sizeof buf);
            if (r.GetString(buf, sizeof buf) == 0 && std::memchr(buf, 0, sizeof buf) == nullptr)
              abort();
            break;
          }
          case 3: {
            uint8_t* b = nullptr;
            uint32_t n = 0;
            if (r.GetBlob(&b, &n) == 0) {
              if (n > size || (n > 0) != (b != nullptr)) abort();   // never more than came
              if (n > 0) b[n - 1] ^= 1;   // the block really holds n bytes
            }
            SysMemFree(b);
            break;
          }
          case 4: {
            char* s = nullptr;
            if (r.GetStringAlloc(&s) == 0 && s && std::strlen(s) > size) abort();
            SysMemFree(s);
            break;
          }
          case 5: {
            uint8_t t;
            uint8_t buf[9];
            uint32_t n = 0;
            if (r.GetItem(&t, buf, sizeof buf, &n, 0) == 0 && n > sizeof buf) abort();
            break;
          }
          case 6: r.GetU64(); break;
          default: r.SkipList(); break;
        }
      }
      if (r.Error()) break;
    }
    if (r.EndMsg()) return 0;
  }
  return 0;
}
