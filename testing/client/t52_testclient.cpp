// t52_testclient - sends requests to a server over one transport and prints
// each reply, for tests that want the client in a program of its own.
//   t52_testclient <tcp|pipe|shm> <object dir> <tcp port> <crc mode> <command> [value [A]]...
// With a CRC mode of 1 or 2 it first sends 'O' with that mode as A, then
// every request with its CRC. Each further argument triple is one request:
// the command (a letter or a number), its value and A. Prints one line per
// reply: "status=<n> value=<n> a=<n> length=<n> crc=<ok|bad|none>".
// Exit codes: 0 every reply came, 2 the server closed the connection,
// 3 the connection failed or was refused, 4 a reply did not come in time,
// 1 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/protoclient.h"

namespace {
int Usage() {
  std::fprintf(stderr, "usage: t52_testclient <tcp|pipe|shm> <dir> <port> <crc> <cmd> [value [A]]...\n");
  return 1;
}

uint8_t Command(const char* text) {
  if (text[0] != 0 && text[1] == 0 && !(text[0] >= '0' && text[0] <= '9')) return uint8_t(text[0]);
  return uint8_t(std::strtoul(text, nullptr, 0));
}

int Print(const std::string& wire, bool crc) {
  TestMsg r;
  TestMsgParse(wire, &r);
  std::printf("status=%u value=%u a=%u length=%u crc=%s\n", r.status, r.value, r.a, r.length,
              crc ? (TestMsgCrcOk(wire) ? "ok" : "bad") : "none");
  std::fflush(stdout);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return Usage();
  TestProtoClient::Kind kind;
  if (std::strcmp(argv[1], "tcp") == 0) kind = TestProtoClient::kTcp;
  else if (std::strcmp(argv[1], "pipe") == 0) kind = TestProtoClient::kPipe;
  else if (std::strcmp(argv[1], "shm") == 0) kind = TestProtoClient::kShm;
  else return Usage();
  const std::string dir = argv[2];
  const uint16_t port = uint16_t(std::atoi(argv[3]));
  const int crc = std::atoi(argv[4]);

  TestProtoClient c;
  if (c.Connect(kind, dir, port) != 0) return 3;
  std::string wire;
  if (crc != 0) {
    TestMsg o;
    o.command = 'O';
    o.a = uint8_t(crc);
    if (!c.Send(o)) return 2;
    int rc = c.Receive(&wire);
    if (rc == 0) return 2;
    if (rc < 0) return 4;
    Print(wire, true);
  }
  for (int i = 5; i < argc; i += 3) {
    TestMsg m;
    m.command = Command(argv[i]);
    if (i + 1 < argc) m.value = uint32_t(std::strtoul(argv[i + 1], nullptr, 0));
    if (i + 2 < argc) m.a = uint8_t(std::strtoul(argv[i + 2], nullptr, 0));
    if (!c.Send(m, crc != 0)) return 2;
    int rc = c.Receive(&wire);
    if (rc == 0) return 2;
    if (rc < 0) return 4;
    Print(wire, crc != 0);
  }
  c.Close();
  return 0;
}
