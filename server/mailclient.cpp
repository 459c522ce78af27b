// mailclient.cpp - the SMTP client: composing a MIME message in an arena
// and sending it over one connection.
// Owns: SrvMail, the arena, the encoders, the line writer and the dialogue.
// Every text and node of a mail lives in its arena (a big block whose
// address never moves), so freeing the mail is one step.
// Dot-stuffing happens in one place only, the line writer: each physical
// line of the data that begins with '.' gets one more, whatever produced it
// (text, quoted-printable continuation, attachment line, header).
// A failing step of the dialogue throws cMailFail with its result; the
// throw never leaves SrvMailSend.
#include "server/mailclient.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "foundation/base64.h"
#include "foundation/buffile.h"
#include "foundation/chartab.h"
#include "foundation/digest.h"
#include "foundation/file.h"
#include "foundation/fileinfo.h"
#include "foundation/format.h"
#include "foundation/heap.h"
#include "foundation/path.h"
#include "foundation/socket.h"
#include "foundation/sckflat.h"
#include "foundation/sysstr.h"
#include "foundation/systime.h"

namespace {

// The arena starts with 32 KB usable and grows in 16 KB steps inside one 32 MB reservation.
// Because the block grows in place, pointers into it stay valid while further items are added.
constexpr size_t kArenaFirst = 32 * 1024;
constexpr size_t kArenaStep = 16 * 1024;
constexpr size_t kArenaMax = 32 * 1024 * 1024;   // reservation, header included
constexpr size_t kArenaHeader = 16;               // the big block's own header
constexpr uint32_t kReplyLine = 256;
constexpr uint32_t kHostNameSize = 128;
constexpr uint32_t kSockBuffer = 512;
constexpr int kSockKind = kSckKindWait | kSckKindLinger;
// Tested after an address has been appended, so the header can pass this length by one entry but
// not by more.
constexpr size_t kAddressHeaderLimit = 1790;
const char kBoundary[] = "---=_NeXtPaRt_BoUnDaRy_";
const char kMailer[] = "X-Mailer: TALVERO 52  mail-client  1.0.06";

std::atomic<uint32_t> gMessageCounter{1};

// Carries the result code that SrvMailSend hands to its caller. It is thrown through Fail, so a
// step of the dialogue needs no return value.
struct cMailFail {
  int code;
};

// Lives in the arena and holds pointers only, so both strings must be in the arena too or outlive
// the mail.
struct MailNode {   // an address or extra header
  const char* a;    // address or header name
  const char* b;    // encoded display name or header value ("" when none)
  MailNode* next;
};

struct MailList {
  MailNode* first = nullptr;
  MailNode* last = nullptr;
};

struct MailLine {
  const char* text;
  uint32_t len;
  MailLine* next;
};

// One body part, a text or an attachment. In kind, the bits 0xF000 are zero for a text, 0xF0
// select a text's character set, 0xE the transfer encoding, and bit 0 is set once an attachment
// has been read completely. The struct is zeroed by memset and never destroyed, so its fields must
// stay trivial types.
struct MailPart {
  uint32_t kind;
  MailLine* first;
  MailLine* last;
  const char* contentType;
  const char* fileName;
  SysDate fileDate;
  SysClock fileTime;
  int32_t fileSize;
  MailPart* next;
};

}  // namespace

// The whole state of one mail, from SrvMailOpen until SrvMailSend frees it. The object itself is
// on the heap, while the strings and nodes it points to are in the arena and go with it.
struct SrvMail {
  // arena
  uint8_t* arena = nullptr;
  size_t used = 0;        // bytes handed out
  size_t committed = 0;   // usable bytes of the block
  // Set by ArenaAlloc and never cleared. After one failure no more items are taken and SrvMailSend
  // refuses the mail, so a half-built list or part is never written out.
  bool full = false;      // an item did not fit: the mail is not sent

  const char* hostName = nullptr;
  const char* server = nullptr;
  int port = 25;
  uint32_t waitMs = 60000;
  bool ehlo = false;
  bool authenticate = false;
  const char* proxyHost = nullptr;
  int proxyPort = 0;
  int proxyType = 0;
  const char* user = nullptr;
  const char* password = nullptr;

  MailList from, to, cc, bcc, replyTo, headers;
  const char* date = nullptr;
  const char* subject = nullptr;
  const char* priority = nullptr;
  MailPart* firstPart = nullptr;
  MailPart* curPart = nullptr;

  cSckBuf* conn = nullptr;   // during the send
};

namespace {

// ---- arena ----

void* ArenaAlloc(SrvMail* m, size_t n) {
  // Each allocation starts at a multiple of 16, which suits the node structs as well as text. With
  // used = 5 and n = 10, start is 16 and used becomes 26.
  size_t start = (m->used + 15) & ~size_t(15);
  if (start + n > m->committed) {
    size_t want = m->committed;
    while (want < start + n) want += kArenaStep;
    // The limit is checked before the resize, and on failure used and committed keep their values.
    // For example, start 32752 with n = 100 needs 32852 bytes, so want goes from 32768 to 49152.
    if (want > kArenaMax - kArenaHeader || SysMemBigResize(m->arena, want) == nullptr) {
      m->full = true;
      return nullptr;
    }
    m->committed = want;
  }
  m->used = start + n;
  return m->arena + start;
}

// Gives back the unused tail of the last allocation p (which had room for
// more than it took).
void ArenaTrim(SrvMail* m, const void* p, size_t taken) {
  // Valid only for the newest allocation, because used is set back to just behind p and anything
  // allocated later would be overwritten. The count taken must include the terminating zero.
  m->used = size_t(static_cast<const uint8_t*>(p) - m->arena) + taken;
}

char* ArenaCopy(SrvMail* m, const char* s, size_t n) {
  char* p = static_cast<char*>(ArenaAlloc(m, n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// A null text becomes an empty string, so a null result means only that the arena is full.
char* ArenaStr(SrvMail* m, const char* s) { return ArenaCopy(m, s ? s : "", s ? std::strlen(s) : 0); }

// Copy of s converted to ANSI.
char* ArenaAnsi(SrvMail* m, const char* s) {
  char* p = ArenaStr(m, s);
  if (p != nullptr) SysStrToAnsi(p);
  return p;
}

// Header word of an ANSI text, in the arena.
char* ArenaWord(SrvMail* m, const char* ansi, bool quoting) {
  uint32_t n = uint32_t(std::strlen(ansi));
  // Reserves the worst case first, since the encoded length is known only after encoding, then
  // returns the surplus.
  char* out = static_cast<char*>(ArenaAlloc(m, SrvMailWordMax(n)));
  if (out == nullptr) return nullptr;
  uint32_t len = SrvMailEncodeWord(out, ansi, quoting);
  ArenaTrim(m, out, len + 1);
  return out;
}

// Appends at the tail, so addresses and headers are written in the order they were added. The
// strings are linked, not copied.
bool AddNode(SrvMail* m, MailList& list, const char* a, const char* b) {
  MailNode* n = static_cast<MailNode*>(ArenaAlloc(m, sizeof(MailNode)));
  if (n == nullptr) return false;
  n->a = a;
  n->b = b;
  n->next = nullptr;
  if (list.last) list.last->next = n;
  else list.first = n;
  list.last = n;
  return true;
}

bool AddLine(SrvMail* m, MailPart* part, const char* text, uint32_t len) {
  MailLine* l = static_cast<MailLine*>(ArenaAlloc(m, sizeof(MailLine)));
  if (l == nullptr) return false;
  l->text = text;
  l->len = len;
  l->next = nullptr;
  if (part->last) part->last->next = l;
  else part->first = l;
  part->last = l;
  return true;
}

MailPart* NewPart(SrvMail* m, uint32_t kind) {
  MailPart* p = static_cast<MailPart*>(ArenaAlloc(m, sizeof(MailPart)));
  if (p == nullptr) return nullptr;
  // Leaves the line list empty and fileName null until AddAttachment fills them in.
  std::memset(p, 0, sizeof *p);
  p->kind = kind;
  if (m->curPart) m->curPart->next = p;
  else m->firstPart = p;
  m->curPart = p;
  return p;
}

// Quoted-printable line of n bytes into the arena.
bool AddQpLine(SrvMail* m, MailPart* part, const uint8_t* p, uint32_t n, bool lineEnd) {
  char* out = static_cast<char*>(ArenaAlloc(m, SrvMailQpMax(n) + 1));   // + a soft break '='
  if (out == nullptr) return false;
  uint32_t len = SrvMailQpEncode(out, p, n, lineEnd);
  // WriteLine puts a CR LF behind every stored line. The '=' before it makes that a soft break, so
  // a decoder joins this chunk to the next one and no line end is added to the file's data.
  if (!lineEnd) {   // a chunk of an attachment: ends in a soft break
    out[len++] = '=';
    out[len] = 0;
  }
  ArenaTrim(m, out, len + 1);
  return AddLine(m, part, out, len);
}

// ---- items ----

int AddText(SrvMail* m, uint32_t code, const char* text) {
  MailPart* part = m->curPart;
  // Successive texts with the same code become lines of one part, while a different code or an
  // attachment in between opens a new part. An attachment's kind is at least 0x1000, so it never
  // equals a text code.
  if (part == nullptr || part->kind != code) part = NewPart(m, code);
  if (part == nullptr) return kSrvMailTooBig;
  bool ok;
  // The scratch string keeps the unencoded text out of the arena, where only the encoded line is
  // needed.
  if ((code & 0xE) == 4) {   // converted in a scratch copy, encoded into the arena
    std::string line = text ? text : "";
    if ((code & 0xF0) == 0) SysStrToAnsiN(line.data(), line.size());
    else SysStrConvOemN(line.data(), line.size());
    ok = AddQpLine(m, part, reinterpret_cast<const uint8_t*>(line.data()), uint32_t(line.size()),
                   true);
  } else {
    char* line = ArenaStr(m, text);
    ok = line != nullptr;
    if (ok) {
      if ((code & 0xF0) == 0) SysStrToAnsi(line);
      else SysStrConvOem(line);
      ok = AddLine(m, part, line, uint32_t(std::strlen(line)));
    }
  }
  return ok ? 0 : kSrvMailTooBig;
}

// Chosen by the high byte of kind, so 0x2500 gives "application/zip". An unknown byte yields an
// empty string rather than null, because the caller reads null as a full arena.
const char* AttachType(uint32_t kind) {
  switch ((kind >> 8) & 0xFF) {
    case 0x11: return "image/gif";
    case 0x12: return "image/jpeg";
    case 0x13: return "image/tiff";
    case 0x21: return "application/octet-stream";
    case 0x23: return "application/rtf";
    case 0x24: return "application/pdf";
    case 0x25: return "application/zip";
    case 0x26: return "application/msword";
    default: return "";
  }
}

int AddAttachment(SrvMail* m, uint32_t code, const char* path, const char* type) {
  tSysHandle h = nullptr;
  if (path == nullptr || *path == 0 ||
      SysFileOpen(&h, path, kSysFileRead | kSysFileDenyWrite | kSysFileSequential) < 0)
    return kSrvMailNoFile;
  SysFileReader* r = SysFileReaderOpen(h, 8192);
  if (r == nullptr) {
    SysFileClose(h);
    return kSrvMailNoFile;
  }
  // Bit 0 is cleared here and set again only when the part is complete, whatever the caller
  // passed.
  uint32_t kind = code & ~1u;
  // The default covers every arena failure below. Only a read error or full success replaces it.
  int rc = kSrvMailTooBig;
  // Remembered so that a read error can unlink the new part and make this one the tail again.
  MailPart* before = m->curPart;
  MailPart* part = NewPart(m, kind);
  if (part != nullptr) {
    part->contentType = (kind >> 8) == 0xE0 ? ArenaStr(m, type) : AttachType(kind);
    bool ok = part->contentType != nullptr;
    // Bit 4 selects quoted-printable, otherwise base64 is used. EncodingName tests the same bit
    // for the header, so the two must stay in step.
    if (kind & 4) {
      uint8_t chunk[128];
      for (uint32_t n; ok && (n = SysFileReaderRead(r, chunk, sizeof chunk)) > 0;)
        ok = AddQpLine(m, part, chunk, n, false);
    } else {
      // 57 bytes are 19 groups of 3 and give 19 * 4 = 76 characters. As 57 divides by 3, padding
      // can occur only in the last line.
      uint8_t group[57];   // one line of 76 characters
      while (ok) {
        uint32_t n = SysFileReaderRead(r, group, sizeof group);
        char* line = static_cast<char*>(ArenaAlloc(m, SysB64EncodedLen(n) + 1));
        if (line == nullptr) {
          ok = false;
          break;
        }
        uint32_t len = 0;
        // The last group may hold fewer than 3 bytes. With n = 56 the loop reaches i = 54 and
        // encodes the remaining 2 bytes, still as 4 characters.
        for (uint32_t i = 0; i < n; i += 3, len += 4)
          SysB64EncodeGroup(line + len, group + i, int(n - i < 3 ? n - i : 3));
        line[len] = 0;
        ok = AddLine(m, part, line, len);
        // A short read ends the file. A file of exactly 57 bytes therefore yields one full line,
        // then a read of 0 bytes and an empty line.
        if (n < sizeof group) break;   // the rest (maybe empty) was the last line
      }
    }
    // Ends the attachment with an empty line. In quoted-printable the last chunk closes with a
    // soft break, which without this line would run into the boundary line that follows.
    if (ok) ok = AddLine(m, part, "", 0);
    // Unlinks the part, so the mail can still be sent with its other items. The arena bytes
    // already used stay taken until the mail is freed.
    if (ok && r->err != 0) {   // a read error: the mail goes without this file, not with a cut one
      ok = false;
      rc = kSrvMailNoFile;
      m->curPart = before;
      if (before) before->next = nullptr;
      else m->firstPart = nullptr;
    }
    if (ok) {
      char name[kSysFileNameMax + 1];
      SysStrCopyN(name, path, sizeof name);
      SysFilePathSplit(name, nullptr, 0, kSysPathName);
      part->fileName = ArenaStr(m, name);
      // Size and time are read while the file is still open. The size fits 32 bits, because the
      // encoded content had to fit into the 32 MB arena.
      part->fileSize = int32_t(SysFileSize(h));
      SysFileGetTime(h, &part->fileDate, &part->fileTime, kSysFileTimeWrite);
      part->kind |= 1;
      if (part->fileName != nullptr) rc = 0;
    }
  }
  SysFileReaderClose(r, 1);
  return rc;
}

// ---- the dialogue ----

void Fail(int code) { throw cMailFail{code}; }

// Sends a command unbuffered. In the hello step a failure is 30, else 12.
void Command(SrvMail* m, const std::string& text, int failCode = kSrvMailWriteFailed) {
  if (SysSckSend(m->conn, text.data(), uint32_t(text.size())) < 0) Fail(failCode);
}

// One reply line of at most 255 characters; the rest of a longer line is
// read and dropped, the code being at its start. False when the connection
// is lost or the wait timed out.
bool ReplyLine(SrvMail* m, char (&line)[kReplyLine]) {
  int rc = SysSckReadLine(m->conn, line, sizeof line);
  if (rc != -kSysErrSckBuffer) return rc >= 0;
  // The excess goes into a second buffer so that line keeps its start, where the code and the
  // continuation mark are.
  char rest[kReplyLine];
  do rc = SysSckReadLine(m->conn, rest, sizeof rest);
  while (rc == -kSysErrSckBuffer);
  return rc >= 0;
}

// Returns 0 unless the line starts with three digits. The terminating zero is not a digit, so a
// short line ends the loop early. No step expects 0, so such a line counts as a failure.
int LineCode(const char* line) {
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// A '-' behind the code announces more lines: "250-SIZE" continues, "250 OK" ends the reply. A
// bare "250" is too short to have a mark and also ends it.
bool LastLine(const char* line) { return std::strlen(line) < 4 || line[3] != '-'; }

// Reads a whole reply; its last line stays in line. Returns the code.
int Reply(SrvMail* m, char (&line)[kReplyLine], int lostCode) {
  // Only the last line's code counts; codes of the lines before it are not compared.
  do {
    if (!ReplyLine(m, line)) Fail(lostCode);
  } while (!LastLine(line));
  return LineCode(line);
}

// Expects one of the codes (b may be 0) in step.
void Expect(SrvMail* m, int step, int a, int b = 0) {
  char line[kReplyLine];
  int code = Reply(m, line, step == kSrvMailStepHello ? kSrvMailStepHello : kSrvMailLost);
  // The result is the step's number plus the offset for the reply. In the hello step, which is 30,
  // a 421 gives 33 and a 535 gives 38. A lost connection in that step gives plain 30.
  if (code != a && (b == 0 || code != b)) Fail(step + SrvMailReplyOffset(code, step == kSrvMailStepHello));
}

std::string B64(const void* p, size_t n) {
  std::string out(SysB64EncodedLen(n) + 1, '\0');
  int len = SysB64Encode(out.data(), out.size(), p, n);
  out.resize(len < 0 ? 0 : size_t(len));
  return out;
}

std::string DecodeChallenge(const char* line) {
  const char* text = std::strlen(line) > 4 ? line + 4 : "";
  // Room for 3 bytes per 4 characters plus 3 spare, so 12 characters get a buffer of 12 for at
  // most 9 bytes. Text that cannot be decoded becomes an empty challenge.
  std::string out(std::strlen(text) / 4 * 3 + 3, '\0');
  size_t n = 0;
  if (!SysB64Decode(reinterpret_cast<uint8_t*>(out.data()), out.size(), text, &n)) n = 0;
  out.resize(n);
  return out;
}

// Separate bits, so that AuthWords can report several mechanisms at once.
enum : int { kMechPlain = 1, kMechLogin = 2, kMechCram = 4 };

// Mechanisms named as whole words in the text of an AUTH line.
int AuthWords(const char* text) {
  int found = 0;
  if (SysStrFindWord(text, "PLAIN", kSysStrNoCase | kSysStrWholeWord)) found |= kMechPlain;
  if (SysStrFindWord(text, "LOGIN", kSysStrNoCase | kSysStrWholeWord)) found |= kMechLogin;
  if (SysStrFindWord(text, "CRAM-MD5", kSysStrNoCase | kSysStrWholeWord)) found |= kMechCram;
  return found;
}

void Authenticate(SrvMail* m, int mechs) {
  const int step = kSrvMailStepHello;
  // CRAM-MD5 is preferred because it sends a keyed digest instead of the password, then LOGIN,
  // then PLAIN. The user and password are not null here, since authenticate is set only when both
  // were given.
  int mech = (mechs & kMechCram) ? kMechCram : (mechs & kMechLogin) ? kMechLogin : kMechPlain;
  Command(m, mech == kMechCram ? "AUTH CRAM-MD5\r\n"
             : mech == kMechLogin ? "AUTH LOGIN\r\n" : "AUTH PLAIN\r\n", step);
  const size_t userLen = std::strlen(m->user), passLen = std::strlen(m->password);
  // Each 334 asks for one answer, 235 ends the login, and any other code throws. LOGIN normally
  // takes two rounds, the other two mechanisms one.
  for (;;) {
    char line[kReplyLine];
    int code = Reply(m, line, step);
    if (code != 334) {
      if (code == 235) return;
      Fail(step + SrvMailReplyOffset(code, true));
    }
    std::string challenge = DecodeChallenge(line);
    std::string answer;
    if (mech == kMechCram) {
      char hex[33];
      SysHmacMd5Hex(challenge.data(), challenge.size(), m->password, passLen, hex);
      // The answer is the user name, a space and the 32 hex digits of the HMAC-MD5 of the
      // challenge, keyed with the password.
      std::string resp = std::string(m->user, userLen) + ' ' + hex;
      answer = B64(resp.data(), resp.size());
    } else if (mech == kMechLogin) {
      if (SysStrStartsWith("Username:", challenge.c_str(), kSysStrNoCase))
        answer = B64(m->user, userLen);
      else if (SysStrStartsWith("Password:", challenge.c_str(), kSysStrNoCase))
        answer = B64(m->password, passLen);
      else
        continue;   // no answer: the next reply is awaited
    } else {
      // PLAIN wants an empty identity, the user and the password, separated by zero bytes. The
      // zeros are added as single characters because a string literal would end at them. User
      // "ann" with password "pw" gives 1 + 3 + 1 + 2 = 7 bytes, which is 12 base64 characters.
      std::string resp = std::string(1, '\0') + m->user + '\0' + m->password;
      answer = B64(resp.data(), resp.size());
    }
    Command(m, answer + "\r\n", step);
  }
}

void Hello(SrvMail* m) {
  const int step = kSrvMailStepHello;
  const std::string host = m->hostName;
  // ehlo is set only when credentials were given, so a mail without a login uses the plain
  // greeting.
  if (!m->ehlo) {
    Command(m, "HELO " + host + "\r\n", step);
    Expect(m, step, 250);
    return;
  }
  Command(m, "EHLO " + host + "\r\n", step);
  char line[kReplyLine];
  int mechs = 0;
  // The lines are read one by one instead of through Reply, because Reply keeps only the last and
  // the AUTH line can stand anywhere.
  for (;;) {
    if (!ReplyLine(m, line)) Fail(step);
    if (LineCode(line) == 250 && std::strlen(line) > 4 && std::strncmp(line + 4, "AUTH", 4) == 0)
      mechs = AuthWords(line + 4);
    if (LastLine(line)) break;
  }
  int code = LineCode(line);
  // The server does not know EHLO. The session is reset and greeted again with HELO, and no login
  // takes place.
  if (code == 500) {
    m->ehlo = m->authenticate = false;
    Command(m, "RSET\r\n", step);
    Expect(m, step, 250);
    Command(m, "HELO " + host + "\r\n", step);
    Expect(m, step, 250);
    return;
  }
  if (code != 250) Fail(step + SrvMailReplyOffset(code, true));
  // If the server named no known mechanism, the dialogue goes on without a login.
  if (mechs != 0 && m->authenticate) Authenticate(m, mechs);
}

// The line writer: the text (which may hold CR LF inside, as folded headers
// and quoted-printable soft breaks do) and a CR LF, through the socket's
// write buffer. Each physical line that begins with '.' gets one more.
void WriteLine(SrvMail* m, const char* p, size_t n) {
  // For "a", CR LF, ".b" (n = 5), the first pass stops at end = 1 and writes "a" and CR LF. The
  // second starts at 3, writes an extra '.', then ".b" and CR LF, and returns.
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end + 1 < n && !(p[end] == '\r' && p[end + 1] == '\n')) ++end;
    // The scan compares pairs and so stops one byte short of the end; this takes in the last byte.
    // With n = 0 only a CR LF is written.
    if (end + 1 >= n) end = n;
    // start equals n when the text itself ends in CR LF, so it is tested before p[start] is read.
    // In that case an empty line follows.
    if (start < n && p[start] == '.' && SysSckWrite(m->conn, ".", 1) < 0) Fail(kSrvMailWriteFailed);
    if (end > start && SysSckWrite(m->conn, p + start, uint32_t(end - start)) < 0)
      Fail(kSrvMailWriteFailed);
    if (SysSckWrite(m->conn, "\r\n", 2) < 0) Fail(kSrvMailWriteFailed);
    if (end >= n) return;
    start = end + 2;
  }
}

void WriteLine(SrvMail* m, const std::string& s) { WriteLine(m, s.data(), s.size()); }

void AddressHeader(SrvMail* m, const char* name, const MailList& list) {
  if (list.first == nullptr) return;
  std::string h = std::string(name) + ": ";
  for (const MailNode* n = list.first; n; n = n->next) {
    // A CR LF followed by a space folds the header, so each address stands on its own physical
    // line.
    if (n != list.first) h += ",\r\n ";
    if (n->b && *n->b) h += std::string("\"") + n->b + "\" ";
    h += std::string("<") + n->a + ">";
    if (h.size() > kAddressHeaderLimit) break;   // the rest still receive the mail
  }
  WriteLine(m, h);
}

std::string DateText(const SysDate& d, const SysClock& c) {
  // A date that cannot be converted gives an empty text, and the part's header is still written.
  uint64_t t = 0;
  char buf[kSysTimeMailDateSize];
  if (!SysTimeFromDateClock(&t, &d, &c, 1) || SysTimeMailDate(buf, sizeof buf, t) < 0) return "";
  return buf;
}

const char* EncodingName(uint32_t kind) {
  // Attachments know two encodings only, so 0x2504 is quoted-printable and 0x2500 is base64. The
  // completion bit 0 does not affect the choice.
  if (kind & 0xF000) return (kind & 4) ? "quoted-printable" : "base64";   // as encoded
  switch (kind & 0xE) {
    case 4: return "quoted-printable";
    case 6: return "8bit";
    default: return "7bit";   // the lines go as they are
  }
}

void PartHeaders(SrvMail* m, const MailPart* p) {
  if ((p->kind & 0xF000) == 0) {
    const char* cs = (p->kind & 0xF0) == 0x00 ? "ISO-8859-1"
                     : (p->kind & 0xF0) == 0x10 ? "IBM437"
                     : (p->kind & 0xF0) == 0x20 ? "IBM850" : "";
    WriteLine(m, std::string("Content-Type: text/plain; charset=\"") + cs + "\"");
  } else {
    WriteLine(m, std::string("Content-Type: ") + p->contentType + ";\r\n name=\"" + p->fileName +
                     "\"");
    WriteLine(m, std::string("Content-Disposition: attachment; filename=\"") + p->fileName +
                     "\";\r\n modification-date-parm=\"" + DateText(p->fileDate, p->fileTime) +
                     "\"; size=" + std::to_string(p->fileSize));
  }
  WriteLine(m, std::string("Content-Transfer-Encoding: ") + EncodingName(p->kind));
  // The empty line ends the part's headers. In a mail with a single part it also ends the headers
  // of the whole message.
  WriteLine(m, "", 0);
}

void WriteMessage(SrvMail* m) {
  SysTimeParts t;
  SysTimeToParts(&t, 1, SysTimeNow());
  char id[64];
  // The counter, cut to 24 bits to fit six hex digits, keeps apart the ids of mails sent within
  // the same second.
  std::snprintf(id, sizeof id, "Message-ID: <T52_%4d%02d%02d%02d%02d%02d%06x@", t.year, t.month,
                t.day, t.hour, t.minute, t.second,
                unsigned(gMessageCounter.fetch_add(1) & 0xFFFFFF));
  WriteLine(m, std::string(id) + m->hostName + ">");
  AddressHeader(m, "From", m->from);
  AddressHeader(m, "To", m->to);
  // The bcc list is deliberately absent from the headers; its addresses appear only in the RCPT
  // commands of Dialogue.
  AddressHeader(m, "CC", m->cc);
  AddressHeader(m, "Reply-To", m->replyTo);
  if (m->subject) WriteLine(m, std::string("Subject: ") + m->subject);
  if (m->date) {
    WriteLine(m, std::string("Date: ") + m->date);
  } else {
    char date[kSysTimeMailDateSize];
    if (SysTimeMailDate(date, sizeof date, SysTimeNow()) < 0) date[0] = 0;
    WriteLine(m, std::string("Date: ") + date);
  }
  WriteLine(m, "MIME-Version: 1.0", 17);
  if (m->priority) {
    int32_t n = 0;
    // Maps the number to the three words of the Priority header: 2 gives "urgent", 3 "normal" and
    // 4 "non-urgent". X-Priority carries the caller's text unchanged.
    SysFmtTextToInt(m->priority, &n);
    WriteLine(m, std::string("Priority: ") + (n <= 2 ? "urgent" : n == 3 ? "normal" : "non-urgent"));
    WriteLine(m, std::string("X-Priority: ") + m->priority);
  }
  WriteLine(m, kMailer, sizeof kMailer - 1);
  for (const MailNode* n = m->headers.first; n; n = n->next)
    WriteLine(m, std::string(n->a) + ": " + n->b);

  // Only two or more parts need the multipart frame. A single part's headers simply continue the
  // message's own.
  const bool multi = m->firstPart && m->firstPart->next;
  if (multi) {
    WriteLine(m, std::string("Content-Type: multipart/mixed; boundary=\"") + kBoundary + "\"");
    WriteLine(m, "", 0);
    WriteLine(m, "This is a multi-part message in MIME format.");
    WriteLine(m, "", 0);
  }
  for (const MailPart* p = m->firstPart; p; p = p->next) {
    if (multi) WriteLine(m, std::string("--") + kBoundary);
    PartHeaders(m, p);
    for (const MailLine* l = p->first; l; l = l->next) WriteLine(m, l->text, l->len);
  }
  if (multi) WriteLine(m, std::string("--") + kBoundary + "--");
}

int Connect(SrvMail* m) {
  cSckConnect c(kSockKind, m->waitMs);
  const std::string port = std::to_string(m->port);
  int rc = m->proxyHost
               ? c.ConnectProxyService(m->server, port.c_str(), m->proxyHost,
                                       uint16_t(m->proxyPort), m->proxyType)
               : c.ConnectService(m->server, port.c_str());
  if (rc < 0) return rc;
  m->conn = new (std::nothrow) cSckBuf(c, kSockBuffer, kSockBuffer);
  // Dialogue reports every negative result as kSrvMailNoConnect, so the value itself does not
  // matter.
  if (m->conn == nullptr) return -1;
  m->conn->SetWaitTimeout(m->waitMs);
  return 0;
}

void Dialogue(SrvMail* m) {
  if (Connect(m) < 0) Fail(kSrvMailNoConnect);
  char host[kHostNameSize];
  // The host name goes into the arena during the send, so an arena with no room left also ends
  // here. It is needed by the greeting command and by the Message-ID.
  if (SysSckGetHostName(host, sizeof host) < 0 || (m->hostName = ArenaStr(m, host)) == nullptr)
    Fail(kSrvMailNoHostName);
  Expect(m, kSrvMailStepGreeting, 220);
  Hello(m);
  // The envelope has one sender, the first From address, although the From header lists them all.
  // SrvMailSend has checked that there is one.
  Command(m, std::string("MAIL From:<") + m->from.first->a + ">\r\n");
  Expect(m, kSrvMailStepMail, 250);
  // Every recipient must be accepted. One refusal throws before DATA, so nobody receives the mail.
  // 251 also counts as accepted, since it means the server will forward.
  for (const MailList* list : {&m->to, &m->cc, &m->bcc}) {
    for (const MailNode* n = list->first; n; n = n->next) {
      Command(m, std::string("RCPT To:<") + n->a + ">\r\n");
      Expect(m, kSrvMailStepRcpt, 250, 251);
    }
  }
  Command(m, "DATA\r\n");
  Expect(m, kSrvMailStepData, 354);
  WriteMessage(m);
  // The closing dot bypasses WriteLine, which would double it. The flush is needed before waiting
  // for the reply, because the message may still sit in the write buffer.
  if (SysSckWrite(m->conn, ".\r\n", 3) < 0 || SysSckFlush(m->conn) < 0) Fail(kSrvMailWriteFailed);
  Expect(m, kSrvMailStepData, 250);
  // The server has accepted the mail by now, so a failure from here on is returned although the
  // message was taken.
  Command(m, "QUIT\r\n");
  Expect(m, kSrvMailStepQuit, 221);
}

void FreeMail(SrvMail* m) {
  SysSckClose(m->conn);
  if (m->arena) SysMemBigFree(m->arena);
  delete m;
}

}  // namespace

// Groups reply codes into the small offsets that are added to a step's number. Authentication
// codes have their own value 8 only in the hello step; elsewhere they share 7 with unknown codes.
int SrvMailReplyOffset(int code, int helloStep) {
  switch (code) {
    case 500: case 501: case 503: return 1;
    case 502: case 504: return 2;
    case 421: return 3;
    case 452: case 552: return 4;
    case 451: case 554: return 5;
    case 450: case 550: case 551: case 553: return 6;
    case 432: case 454: case 530: case 534: case 535: case 538: return helloStep ? 8 : 7;
    default: return 7;
  }
}

uint32_t SrvMailQpEncode(char* out, const uint8_t* p, uint32_t n, bool lineEnd) {
  static const char kHex[] = "0123456789ABCDEF";
  uint32_t len = 0, col = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Checked before each byte, so a line reaches at most 69 + 3 = 72 characters, or 73 with the
    // '=', below the limit of 76. Of 80 plain letters, 70 go on the first line.
    if (col > 69) {
      out[len++] = '=';
      out[len++] = '\r';
      out[len++] = '\n';
      col = 0;
    }
    uint8_t c = p[i];
    // A space at a real line end becomes "=20", since trailing blanks can be lost on the way. At
    // the end of a chunk it may stay, because the soft break's '=' follows it. A '.' stays plain
    // and is left to WriteLine.
    bool plain = c == ' ' ? !(lineEnd && i + 1 == n)
                          : c >= 0x25 && c <= 0x7A && c != 0x3D && c != 0x40 &&
                                !(c >= 0x5B && c <= 0x5E) && c != 0x60;
    if (plain) {
      out[len++] = char(c);
      col += 1;
    } else {
      out[len++] = '=';
      out[len++] = kHex[c >> 4];
      out[len++] = kHex[c & 15];
      col += 3;
    }
  }
  out[len] = 0;
  return len;
}

uint32_t SrvMailEncodeWord(char* out, const char* ansi, bool quoting) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kOpen[] = "=?iso-8859-1?Q?";
  const uint8_t* s = reinterpret_cast<const uint8_t*>(ansi);
  bool encode = false;
  // Only control characters and bytes from 0x80 up force encoding. Other texts stay readable and
  // get at most backslashes before quotes and backslashes.
  for (const uint8_t* q = s; *q; ++q)
    if (*q >= 0x80 || *q < 0x20) encode = true;
  uint32_t len = 0;
  if (!encode) {
    for (; *s; ++s) {
      if (quoting && (*s == '"' || *s == '\\')) out[len++] = '\\';
      out[len++] = char(*s);
    }
    out[len] = 0;
    return len;
  }
  // From here on an encoded word is built: "Gr", byte 0xFC, "n" becomes "=?iso-8859-1?Q?Gr=FCn?=".
  // The opening is 15 characters long, hence the starting count.
  std::memcpy(out, kOpen, 15);
  len = 15;
  uint32_t count = 15;
  for (; *s; ++s) {
    // One character adds at most 4, a backslash and "=22", so a word ends by 69 + 4 + 2 = 75
    // characters, the limit for an encoded word. Decoders drop the fold between two such words, so
    // the text joins up again.
    if (count > 69) {
      std::memcpy(out + len, "?=\r\n ", 5);
      std::memcpy(out + len + 5, kOpen, 15);
      len += 20;
      count = 15;
    }
    uint8_t c = *s;
    if (quoting && (c == '"' || c == '\\')) {
      out[len++] = '\\';
      ++count;
    }
    // In this encoding '_' stands for a space, which is why a real '_' is escaped below.
    if (c == ' ') {
      out[len++] = '_';
      ++count;
    } else if (c > 0x7E || c < 0x20 || c == '?' || c == '_' || c == '=' || (quoting && c == '"')) {
      out[len++] = '=';
      out[len++] = kHex[c >> 4];
      out[len++] = kHex[c & 15];
      count += 3;
    } else {
      out[len++] = char(c);
      ++count;
    }
  }
  out[len++] = '?';
  out[len++] = '=';
  out[len] = 0;
  return len;
}

SrvMail* SrvMailOpen(const char* server, int port, int timeoutSec, const char* proxyHost,
                     int proxyPort, int proxyType, const char* user, const char* password) {
  SrvMail* m = new (std::nothrow) SrvMail;
  if (m == nullptr) return nullptr;
  m->arena = static_cast<uint8_t*>(SysMemBigAlloc(kArenaFirst, kArenaMax, 0));
  if (m->arena == nullptr) {
    delete m;
    return nullptr;
  }
  m->committed = kArenaFirst;
  // 0 selects 60 seconds, and other values are forced into 10 to 300, so 5 becomes 10 and 1000
  // becomes 300.
  if (timeoutSec == 0) timeoutSec = 60;
  if (timeoutSec < 10) timeoutSec = 10;
  if (timeoutSec > 300) timeoutSec = 300;
  m->waitMs = uint32_t(timeoutSec) * 1000;
  m->port = port == 0 ? 25 : port;
  // The results of these copies are not tested here. A failed one has set full, which SrvMailAdd
  // and SrvMailSend check before they use the strings.
  m->server = ArenaStr(m, server);
  if (proxyHost && *proxyHost) {
    m->proxyHost = ArenaStr(m, proxyHost);
    m->proxyPort = proxyPort;
    m->proxyType = proxyType;
  }
  // A login needs both values; with only one of them the mail is sent without authentication.
  if (user && *user && password && *password) {
    m->user = ArenaStr(m, user);
    m->password = ArenaStr(m, password);
    m->ehlo = m->authenticate = true;
  }
  return m;
}

int SrvMailAdd(SrvMail* m, uint32_t code, const char* text, const char* text2) {
  if (m == nullptr) return kSrvMailNoObject;
  if (m->full) return kSrvMailTooBig;
  code &= 0xFFFF;
  if (text2 == nullptr) text2 = "";
  int rc = 0;
  // The code's range selects the kind of item: below 0x1000 a text, 0x1000 to 0x2FFF and 0xE000 to
  // 0xEFFF an attachment. What remains is matched as a header item.
  if (code < 0x1000) return AddText(m, code, text);
  if (code < 0x3000 || (code >= 0xE000 && code < 0xF000)) return AddAttachment(m, code, text, text2);
  MailList* list = nullptr;
  switch (code) {
    case kSrvMailFrom: list = &m->from; break;
    case kSrvMailTo: list = &m->to; break;
    case kSrvMailCc: list = &m->cc; break;
    case kSrvMailBcc: list = &m->bcc; break;
    case kSrvMailReplyTo: list = &m->replyTo; break;
    case kSrvMailSubject:
      // Subject, date and priority are taken once. A later one is ignored and still returns 0.
      if (m->subject == nullptr) {
        char* ansi = ArenaAnsi(m, text);
        m->subject = ansi ? ArenaWord(m, ansi, false) : nullptr;
        if (m->subject == nullptr) rc = kSrvMailTooBig;
      }
      return rc;
    case kSrvMailDate:
      if (m->date == nullptr && (m->date = ArenaStr(m, text)) == nullptr) rc = kSrvMailTooBig;
      return rc;
    case kSrvMailPriority:
      if (m->priority == nullptr && (m->priority = ArenaStr(m, text)) == nullptr) rc = kSrvMailTooBig;
      return rc;
    case kSrvMailHeader:
      // Only extension headers starting with "X-" are accepted. Others are dropped with result 0,
      // so a caller cannot replace a header that WriteMessage writes itself.
      if (text == nullptr || !(text[0] == 'X' || text[0] == 'x') || text[1] != '-') return 0;
      list = &m->headers;
      break;
    default:
      return kSrvMailBadItem;
  }
  // A null is passed down the chain, so one test at the end covers all three allocations. Quoting
  // is on because AddressHeader puts the name between quotes.
  const char* a = ArenaStr(m, text);
  const char* ansi = a ? ArenaAnsi(m, text2) : nullptr;
  const char* b = ansi ? ArenaWord(m, ansi, true) : nullptr;
  if (b == nullptr || !AddNode(m, *list, a, b)) return kSrvMailTooBig;
  return 0;
}

// Frees the mail on every path, also after a failure or a discard, so the caller must not use m
// again. A discard returns 0 without connecting, and bytes is written only after a complete
// dialogue.
int SrvMailSend(SrvMail* m, int discard, uint32_t* bytes) {
  if (m == nullptr) return kSrvMailNoObject;
  int rc = 0;
  if (discard) rc = 0;
  else if (m->full) rc = kSrvMailTooBig;
  else if (m->to.first == nullptr) rc = kSrvMailNoTo;
  else if (m->from.first == nullptr) rc = kSrvMailNoFrom;
  else {
    try {
      Dialogue(m);
      // Read before FreeMail, which closes the connection that holds the count.
      if (bytes) *bytes = SysSckGetByteCount(m->conn);
    } catch (const cMailFail& f) {
      rc = f.code;
    }
  }
  FreeMail(m);
  return rc;
}
