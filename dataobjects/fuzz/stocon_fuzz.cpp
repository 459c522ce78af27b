// stocon_fuzz - libFuzzer target of the local read-only store's node
// reader: the input is the area from segment 2 on (directory, bitmap, the
// trees), behind a sound header; the store opens it and answers 118, 130
// and 131 for a few files and keys. Any read outside a frame, a hang or a
// malformed delivered entry is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocon.h"
#include "engine/treenode.h"
#include "testing/areabuild/areabuild.h"

namespace {

const std::string& Path() {
  static const std::string p = (std::filesystem::temp_directory_path() /
                                ("stocon_fuzz_" + std::to_string(std::random_device{}()) + ".ca1"))
                                   .string();
  return p;
}

void Ask(DbaReqBlock* b, uint8_t command, uint16_t file, const std::string& key, int32_t step) {
  SrvReqHeader* h = ReqNetHdr(b);
  uint8_t* d = ReqNetData(b);
  d[0] = uint8_t(key.size());
  TreePut16(d + 1, uint32_t(key.size()));
  d[3] = d[4] = 0;
  for (size_t i = 0; i < key.size(); ++i) d[5 + i] = uint8_t(key[i]);
  h->file = SrvBe16(file);
  h->value = SrvBe32(uint32_t(step));
  if (b->con->Transmit(b, command, uint32_t(5 + key.size()), kReqNetSend) != 0) std::abort();
  const uint32_t len = SrvBe32(h->length);
  if (len < kSrvHeaderSize || len > kSrvMsgBufSize) std::abort();
  if (len > kSrvHeaderSize) {
    // A delivered entry is whole and well-formed.
    if (d[0] == 0 || TreeLeafBody(d) < d[0] || TreeLeafSize(d) != len - kSrvHeaderSize) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AreaBuildSpec spec;
  const uint32_t segs = uint32_t((size + kSegSize - 1) / kSegSize);
  spec.segments = std::max<uint32_t>(kAreaBuildMinSegments, 1 + segs);
  spec.freeTable = false;
  uint8_t disk[kAreaHeaderSize];
  SrvAreaHeader h = AreaBuildHeader(spec);
  h.size = spec.segments;
  AreaHeaderSeal(&h, disk);
  {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    std::string first(kSegSize, '\0');
    first.replace(0, kAreaHeaderSize, reinterpret_cast<const char*>(disk), kAreaHeaderSize);
    out.write(first.data(), std::streamsize(first.size()));
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  cDbaStoConLocal con(2, Path().c_str());
  if (con.OpenResult() != 0) return 0;
  DbaReqBlock b;
  ReqNetInit(&b, &con);
  for (uint16_t file : {uint16_t(50), uint16_t(65001), uint16_t(0)}) {
    Ask(&b, 0x76, file, "", 0);
    for (const char* key : {"a", "k00001", "k00400", "zzz"}) {
      Ask(&b, 0x82, file, key, 0);
      Ask(&b, 0x83, file, key, 1);
      Ask(&b, 0x83, file, key, -1);
      Ask(&b, 0x83, file, key, 1);   // on from the kept position
    }
  }
  return 0;
}
