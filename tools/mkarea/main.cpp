// main.cpp - t52_mkarea, which writes a new, empty data area.
// Exit codes: 0 written, 1 the area could not be written, 2 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/areabuild/areabuild.h"

namespace {

// Turns the command line into an AreaBuildSpec and a base path, then hands both to AreaBuildFile,
// which does the writing. Arguments are read left to right, and the first bad one ends the run
// through Usage, so AreaBuildFile is reached only once all of them are accepted. The path is
// normalised after the loop, so options may stand before or after it.
const char kHelp[] =
    "usage: t52_mkarea PATH [--size-kb KB] [--charset CODE] [--format E|F]\n"
    "\n"
    "Writes PATH.ca1, a new, empty data area that the server opens and a\n"
    "diagnosis finds clean. PATH is the area's base path (the CA1 setting),\n"
    "without extension; a trailing \".ca1\" is dropped. An existing file is\n"
    "never touched.\n"
    "\n"
    "  --size-kb KB    size of the area, in KB (2 KB per segment); default 1024\n"
    "                  (512 segments), at least 16 (8 segments)\n"
    "  --charset CODE  character-set code: 1, 11, 12, 13, 18, 19, 26, 35, 36,\n"
    "                  39, 40 or 42-49; default 1\n"
    "  --format E|F    header format; default E (F stores the protected field\n"
    "                  scrambled)\n"
    "\n"
    "What a new area holds:\n"
    "  header (segment 1, big-endian, with its CRC-32): mark '7', the format\n"
    "    letter, the character-set code (closed), flag word 0 (kind 0),\n"
    "    reserved bytes 0, last user id 0, time stamp now, one area file (its\n"
    "    end 0x7FFFFFFF, ends of files 2-8 zero), protected field zero (format\n"
    "    E) or an empty text scrambled (F), free count size - 3, free-table\n"
    "    start 4; the rest of segment 1 zero\n"
    "  segment 2: the file directory's empty root leaf (type 0, tree 0, no\n"
    "    entries, record count 0, running number 0)\n"
    "  segment 3: the free-number bitmap (segment header zero, so used length\n"
    "    0): file numbers 40 to 16000 free; 8-39 hold system data and are not\n"
    "    handed out, nor are 16001-16199\n"
    "  segment 4 on: the stored free table (type 254, used length 2016; the\n"
    "    Deflate stream, level 3, of the map of segments 4 to size, the\n"
    "    table's own segments free), then free segments (type 255, zeros)\n";

// Returns the exit status, so that main can report and leave in one statement.
int Usage(const char* why) {
  std::fprintf(stderr, "t52_mkarea: %s\n%s", why, kHelp);
  return 2;
}

// Succeeds only if the whole string is consumed: "12" gives 12, "12k" stops at the k and fails.
// *out may be written even on failure.
bool Number(const char* s, unsigned long* out) {
  char* end = nullptr;
  if (!s || !*s) return false;
  *out = std::strtoul(s, &end, 10);
  return *end == 0;
}

}  // namespace

int main(int argc, char** argv) {
  AreaBuildSpec spec;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long v = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--size-kb" && i + 1 < argc) {
      // The upper bound also catches strtoul's overflow result, ULONG_MAX, and "-1", which wraps
      // to the same value.
      if (!Number(argv[++i], &v) || v < 2 * kAreaBuildMinSegments || v > 0xFFFFFFFEul)
        return Usage("--size-kb wants a number of KB, at least 16");
      // A segment is 2 KB and an odd size rounds down: 17 KB gives 8 segments.
      spec.segments = uint32_t(v / 2);
    } else if (arg == "--charset" && i + 1 < argc) {
      if (!Number(argv[++i], &v) || !AreaCharsetAccepted(uint32_t(v)))
        return Usage("--charset wants an accepted character-set code");
      spec.charset = uint8_t(v);
    } else if (arg == "--format" && i + 1 < argc) {
      const std::string f = argv[++i];
      if (f != "E" && f != "F") return Usage("--format wants E or F");
      spec.format = uint8_t(f[0]);
    } else if (!arg.empty() && arg[0] == '-') {
      // An option that needs a value but comes last also lands here, since the branches above
      // require i + 1 < argc.
      return Usage(("unknown option " + arg).c_str());
    } else if (path.empty()) {
      // An empty argument leaves path empty, so it ends as a missing PATH.
      path = arg;
    } else {
      return Usage("one PATH only");
    }
  }
  if (path.empty()) return Usage("PATH is missing");
  for (char& c : path)
    if (c == '\\') c = '/';
  // The length test keeps a bare ".ca1" from becoming an empty path.
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".ca1") == 0) path.resize(path.size() - 4);
  // Counted in bytes after the suffix is dropped; 123 plus the 4 of ".ca1" makes 127.
  if (path.size() + 4 > 127) return Usage("PATH is longer than the 123 characters an area name allows");
  std::string error;
  if (AreaBuildFile(path.c_str(), spec, &error) != 0) {
    std::fprintf(stderr, "t52_mkarea: %s\n", error.c_str());
    return 1;
  }
  // Doubling cannot wrap for a size given by option: at most 0x7FFFFFFF segments, hence 0xFFFFFFFE
  // KB.
  std::printf("%s.ca1: %u segments (%u KB), character set %u, format %c\n", path.c_str(),
              spec.segments, spec.segments * 2, unsigned(spec.charset), spec.format);
  return 0;
}
