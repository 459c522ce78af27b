// pf_random.cpp - getrandom(2), restarted after signals and short reads.
#include "platform/pf_random.h"

#include <cerrno>
#include <sys/random.h>

#include "platform/pf_winerr.h"

int PfRandomBytes(void* p, size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  // getrandom may deliver fewer bytes than asked, so b and n advance together until nothing is
  // left; n = 0 succeeds at once.
  while (n > 0) {
    ssize_t r = ::getrandom(b, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -PfLastWinError();
    }
    b += r;
    n -= size_t(r);
  }
  return 0;
}
