// mailclient_test.cpp - the SMTP client against a real SMTP server
// (aiosmtpd, testing/smtpserver.py), whose received mails are parsed with
// Python's email package; directly, through danted (SOCKS 4 and 5) and
// through a SOCKS 4a stub.
#include "server/mailclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "testing/danteproxy.h"
#include "testing/smtpserver.h"
#include "testing/tcppeer.h"
#include "testing/tempdir.h"

namespace {

// Program-set letters: ä 0xA3, ö 0xCC, ü 0xE8, ß 0xEE.
const char kGruesse[] = "Gr\xE8\xEE" "e aus K\xCCln";
// The same words in UTF-8, the form in which the test server writes decoded text, so expected
// values for received mails use this one and the bytes above go into the client.
const char kGruesseUtf8[] = "Grüße aus Köln";

// Drops every CR and cuts at LF. An empty line in the middle is kept, but an empty rest after the
// last LF is not: "a\r\n\r\nb\r\n" gives "a", "", "b".
std::vector<std::string> Lines(std::string text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Compares whole lines, so a longer line that merely contains the wanted text does not count.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

// Binary mode keeps CR, LF and NUL bytes as given; the attachment test compares the received data
// byte for byte with what was written here.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Each test gets a fresh server and directory, so mail numbers start at 1 and event counts at 0 in
// every test.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smtp_.ok()) << smtp_.error();
    // The login the server accepts. Tests that set a configuration of their own pass the users
    // entry again with it.
    smtp_.SetConfig(R"({"users": {"alert": "s3cret"}})");
  }

  // A mail to the test server, 10 s wait time-out.
  SrvMail* Open(const char* user = nullptr, const char* password = nullptr) {
    // The null proxy host with port 0 and type 0 means a direct connection; without user and
    // password the client greets with HELO and does not log in.
    return SrvMailOpen("127.0.0.1", smtp_.port(), 10, nullptr, 0, 0, user, password);
  }

  // The least a mail needs to be sent: one sender and one recipient. The ASSERTs need a void
  // function, and a failing one leaves only this helper, not the calling test.
  static void Envelope(SrvMail* m) {
    ASSERT_EQ(0, SrvMailAdd(m, kSrvMailFrom, "server@t52.test", nullptr));
    ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTo, "admin@t52.test", nullptr));
  }

  // Sends a one-line mail; returns the result.
  int SendSimple(SrvMail* m) {
    Envelope(m);
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(0, SrvMailAdd(m, kSrvMailSubject, "simple", nullptr));
    EXPECT_EQ(0, SrvMailAdd(m, kSrvMailTextQp, "hello", nullptr));
    // The 0 asks for a real send, where 1 would discard the mail. The tests never touch a mail
    // again after SrvMailSend, whether it succeeded or not.
    return SrvMailSend(m, 0, nullptr);
  }

  // Must stay declared before smtp_, whose initializer uses the path. Members are destroyed in
  // reverse, so the server goes away before its directory.
  TestTempDir dir_;
  TestSmtpServer smtp_{dir_.path()};
};

}  // namespace

TEST(MailEncode, QuotedPrintable) {
  const std::string letters(100, 'x');
  struct Case { std::string in; bool lineEnd; std::string want; };
  // A soft break comes once a line holds 70 or more characters and more input follows. 100 letters
  // split into 70 and 30, exactly 70 stay whole, and escapes are not cut: 23 of them make 69
  // characters, so a 24th still fits and the line breaks at 72.
  const Case kCases[] = {
      {"", true, ""},
      {"plain text 100%", true, "plain text 100%"},
      {letters, true, std::string(70, 'x') + "=\r\n" + std::string(30, 'x')},
      {std::string(70, 'x'), true, std::string(70, 'x')},
      {".", true, "."},          // dots are the line writer's business
      {"abc.", true, "abc."},
      {".abc", true, ".abc"},
      {"a=b@c[d]^e`f", true, "a=3Db=40c=5Bd=5D=5Ee=60f"},
      {"tab\there!", true, "tab=09here=21"},
      {"\xE4\xF6\xFC", true, "=E4=F6=FC"},
      {"trailing ", true, "trailing=20"},     // a blank before the line end is kept
      {"trailing ", false, "trailing "},       // a soft break follows: no need
      {"in between", true, "in between"},
      {"\r\n", false, "=0D=0A"},
      {std::string(30, '\x01'), true,
       [] { std::string s; for (int i = 0; i < 24; ++i) s += "=01"; return s + "=\r\n=01=01=01=01=01=01"; }()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::vector<char> out(SrvMailQpMax(uint32_t(c.in.size())));
    // lineEnd tells whether a real line end follows the piece. It decides the fate of a last
    // blank, which mail transport could strip before a line end but not before the "=" of a soft
    // break.
    uint32_t n = SrvMailQpEncode(out.data(), reinterpret_cast<const uint8_t*>(c.in.data()),
                                 uint32_t(c.in.size()), c.lineEnd);
    EXPECT_EQ(c.want, std::string(out.data(), n));
    // Beyond the encoded text at least one byte must remain, so even for empty input the bound has
    // to be 1 or more.
    EXPECT_LE(n + 1, out.size());
  }
}

TEST(MailEncode, HeaderWords) {
  struct Case { std::string in; bool quoting; std::string want; };
  // One character outside printable ASCII, a tab included, turns the whole text into encoded
  // words, with blanks as "_". With quoting, quotes and backslashes get a backslash in either
  // form. The 60 letters split after 55: 15 characters of prefix, 55 letters and "?=" make 72,
  // within the 75 an encoded word may have, and the next word goes on a folded line.
  const Case kCases[] = {
      {"Plain ASCII subject", false, "Plain ASCII subject"},
      {"say \"hi\" \\o/", true, "say \\\"hi\\\" \\\\o/"},
      {"say \"hi\"", false, "say \"hi\""},
      {"Gr\xFC\xDF" "e", false, "=?iso-8859-1?Q?Gr=FC=DFe?="},
      {"a b?c_d=e\xE4", false, "=?iso-8859-1?Q?a_b=3Fc=5Fd=3De=E4?="},
      {"\"\xE4\"", true, "=?iso-8859-1?Q?\\=22=E4\\=22?="},
      {"tab\tx", false, "=?iso-8859-1?Q?tab=09x?="},
      {std::string(60, 'a') + "\xE4", false,
       "=?iso-8859-1?Q?" + std::string(55, 'a') + "?=\r\n =?iso-8859-1?Q?" + std::string(5, 'a') +
           "=E4?="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::vector<char> out(SrvMailWordMax(uint32_t(c.in.size())));
    uint32_t n = SrvMailEncodeWord(out.data(), c.in.c_str(), c.quoting);
    EXPECT_EQ(c.want, std::string(out.data(), n));
  }
  // The bound holds for the worst input.
  std::string worst(500, '"');
  // One letter beyond ASCII forces the encoded form, in which each of the other 499 quotes grows
  // from one character to the four of \=22.
  worst[0] = '\xE4';
  std::vector<char> out(SrvMailWordMax(500));
  EXPECT_LT(SrvMailEncodeWord(out.data(), worst.c_str(), true), out.size());
}

TEST(MailEncode, ReplyOffsets) {
  struct Case { int code; int offset; int helloOffset; };
  // Replies are grouped by meaning, and the offset is later added to the number of the step that
  // failed. Codes outside the groups give 7, even a 250. Only the login codes differ by step: 535
  // gives 8 in the hello step and 7 elsewhere.
  const Case kCases[] = {
      {500, 1, 1}, {501, 1, 1}, {503, 1, 1}, {502, 2, 2}, {504, 2, 2}, {421, 3, 3},
      {452, 4, 4}, {552, 4, 4}, {451, 5, 5}, {554, 5, 5}, {450, 6, 6}, {550, 6, 6},
      {551, 6, 6}, {553, 6, 6}, {432, 7, 8}, {454, 7, 8}, {530, 7, 8}, {534, 7, 8},
      {535, 7, 8}, {538, 7, 8}, {999, 7, 7}, {0, 7, 7}, {250, 7, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.offset, SrvMailReplyOffset(c.code, 0));
    EXPECT_EQ(c.helloOffset, SrvMailReplyOffset(c.code, 1));
  }
}

TEST_F(MailTest, SimpleMailHeadersInOrder) {
  SrvMail* m = Open();
  ASSERT_NE(nullptr, m);
  Envelope(m);
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTextQp, "one line", nullptr));
  uint32_t bytes = 0;
  ASSERT_EQ(0, SrvMailSend(m, 0, &bytes));
  ASSERT_TRUE(smtp_.WaitMail(1));
  // The text has 8 characters, so a count above 200 shows that the headers are included.
  EXPECT_GT(bytes, 200u);
  std::vector<std::string> names;
  for (const std::string& l : Lines(smtp_.MailFile(1, "headers.txt")))
    names.push_back(l.substr(0, l.find(':')));
  // The comparison covers order and completeness: no Subject line appears because none was added,
  // and the client supplies Message-ID, Date and the MIME lines itself.
  const std::vector<std::string> want = {"Message-ID", "From", "To", "Date", "MIME-Version",
                                         "X-Mailer", "Content-Type",
                                         "Content-Transfer-Encoding"};
  EXPECT_EQ(want, names);
  const std::string headers = smtp_.MailFile(1, "headers.txt");
  EXPECT_TRUE(HasLine(headers, "Content-Type: text/plain; charset=\"ISO-8859-1\"")) << headers;
  EXPECT_TRUE(HasLine(headers, "Content-Transfer-Encoding: quoted-printable"));
  EXPECT_TRUE(HasLine(headers, "X-Mailer: TALVERO 52  mail-client  1.0.06"));
  EXPECT_EQ(std::vector<std::string>{"one line"}, Lines(smtp_.MailFile(1, "part-0.txt")));
  const std::string raw = smtp_.MailFile(1, "raw.eml");
  // A single text part is sent without multipart framing; compare CharsetsAndPlainParts, where
  // several parts bring in the multi-part preamble.
  EXPECT_EQ(std::string::npos, raw.find("boundary"));
  EXPECT_TRUE(HasLine(raw, "From: <server@t52.test>"));
  EXPECT_NE(std::string::npos, raw.find("Message-ID: <T52_"));
  const std::string env = smtp_.MailFile(1, "envelope.txt");
  EXPECT_TRUE(HasLine(env, "from server@t52.test"));
  EXPECT_TRUE(HasLine(env, "to admin@t52.test"));
  EXPECT_TRUE(HasLine(env, "auth none"));
  // The greeting is the last line of the envelope file; a find result of 0 means that line starts
  // with it.
  EXPECT_EQ(0u, Lines(env).back().find("hello HELO "));
}

TEST_F(MailTest, TextLinesAndSubjectArriveIntact) {
  SrvMail* m = Open();
  ASSERT_NE(nullptr, m);
  Envelope(m);
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailSubject, kGruesse, nullptr));
  // A second subject is accepted with 0 but has no effect; the header check below expects the
  // first.
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailSubject, "second subject is ignored", nullptr));
  // Ten items of 7 characters and thirty of 8 make 310. The first soft break, at 70, therefore
  // falls right behind a dot, and the later ones cut the items at other places.
  const std::string longLine = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "word" + std::to_string(i) + " .";
    return s;
  }();
  // Lines that could upset the dot rule of SMTP, where a lone dot ends the mail and a leading dot
  // must be doubled. The 70 letters with a dot behind them are the subtle case: the soft break
  // moves the dot to a line of its own, so the check has to work on encoded lines, not on the
  // input.
  const std::vector<std::string> in = {
      ".", ".abc", "abc.", "..", "", kGruesse, longLine, std::string(1000, 'z'),
      std::string(70, 'a') + ".", std::string(70, 'b') + ".tail", std::string(140, 'c') + "..",
      "ends in a blank ", "x=1 @home [tag] ^`", ".", "last",
  };
  // Each call adds one line, and lines with the same code gather in one text part, which is why
  // all of them are looked for in part 0.
  for (const std::string& l : in) ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTextQp, l.c_str(), nullptr));
  ASSERT_EQ(0, SrvMailSend(m, 0, nullptr));
  ASSERT_TRUE(smtp_.WaitMail(1));
  std::vector<std::string> want = in;
  // Index 5 is the kGruesse entry of the list above; an entry inserted before it moves this index
  // too.
  want[5] = kGruesseUtf8;
  EXPECT_EQ(want, Lines(smtp_.MailFile(1, "part-0.txt")));
  EXPECT_TRUE(HasLine(smtp_.MailFile(1, "headers.txt"), std::string("Subject: ") + kGruesseUtf8));
  // On the wire every body line stays within 76 characters; the subject was encoded.
  const std::string raw = smtp_.MailFile(1, "raw.eml");
  // Starts at the first empty line, so the headers are outside the length check.
  const std::vector<std::string> rawLines = Lines(raw.substr(raw.find("\r\n\r\n")));
  for (const std::string& l : rawLines) EXPECT_LE(l.size(), 76u) << l;
  EXPECT_TRUE(HasLine(raw, ".")) << "a soft-break continuation that is a lone dot";
  // The letters were converted from the program set to ISO-8859-1 before encoding: 0xE8 goes out
  // as =FC and 0xCC as =F6.
  EXPECT_NE(std::string::npos, raw.find("Subject: =?iso-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?="));
}

TEST_F(MailTest, CharsetsAndPlainParts) {
  SrvMail* m = Open();
  ASSERT_NE(nullptr, m);
  Envelope(m);
  ASSERT_EQ(0, SrvMailAdd(m, 0x0014, kGruesse, nullptr));   // IBM437, quoted-printable
  ASSERT_EQ(0, SrvMailAdd(m, 0x0024, kGruesse, nullptr));   // IBM850, quoted-printable
  // Same code as the next line, so both share one part; a line with a different code starts a new
  // one. That makes three parts out of four lines.
  ASSERT_EQ(0, SrvMailAdd(m, 0x0000, ".plain 7bit line", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, 0x0000, "..and another", nullptr));
  ASSERT_EQ(0, SrvMailSend(m, 0, nullptr));
  ASSERT_TRUE(smtp_.WaitMail(1));
  const std::vector<std::string> parts = Lines(smtp_.MailFile(1, "parts.txt"));
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ("0 type=text/plain charset=ibm437 cte=quoted-printable filename=None", parts[0]);
  EXPECT_EQ("1 type=text/plain charset=ibm850 cte=quoted-printable filename=None", parts[1]);
  EXPECT_EQ("2 type=text/plain charset=iso-8859-1 cte=7bit filename=None", parts[2]);
  // The server decodes each part by its declared charset, so the right letters come out only if
  // the client converted them to that same charset.
  EXPECT_EQ(std::vector<std::string>{kGruesseUtf8}, Lines(smtp_.MailFile(1, "part-0.txt")));
  EXPECT_EQ(std::vector<std::string>{kGruesseUtf8}, Lines(smtp_.MailFile(1, "part-1.txt")));
  // The dots doubled on the way must be single again: one leading dot arrives as one, two arrive
  // as two.
  EXPECT_EQ((std::vector<std::string>{".plain 7bit line", "..and another"}),
            Lines(smtp_.MailFile(1, "part-2.txt")));
  EXPECT_NE(std::string::npos,
            smtp_.MailFile(1, "raw.eml").find("This is a multi-part message in MIME format."));
}

TEST_F(MailTest, AttachmentsByteForByte) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. All random
  // files draw from this one generator, so moving an entry in the table changes the data of
  // others.
  std::mt19937 rng(52);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
  };
  std::string dots;   // chunks and soft-break lines that begin or end with '.'
  // Every seventh piece, starting with the first, is a line holding only a dot; the rest are runs
  // that begin and end with one. The 200 dots appended below make soft-break lines of nothing but
  // dots.
  for (int i = 0; i < 300; ++i) dots += i % 7 ? ".abc." : "\r\n.\r\n";
  dots += std::string(200, '.');
  struct File { const char* name; std::string data; uint32_t code; const char* type; };
  // The sizes sit at the edges of base64 lines: 57 bytes fill one line of 76 characters exactly
  // and 58 need a second. Where the type is null, the client picks it from the high byte of the
  // code.
  const File kFiles[] = {
      {"empty.dgn", "", kSrvMailAttachTyped, "text/plain"},
      {"one.bin", "\x01", 0x2102, nullptr},
      {"line.bin", bytes(57), 0x2102, nullptr},
      {"line1.bin", bytes(58), 0x2102, nullptr},
      {"big.dgn", bytes(100000), kSrvMailAttachTyped, "text/plain"},
      {"dots.dgn", dots, kSrvMailAttachTyped, "text/plain"},
      {"dots.qp", dots, 0x2104, nullptr},
      {"random.qp", bytes(5000), 0x2504, nullptr},
  };
  SrvMail* m = Open();
  ASSERT_NE(nullptr, m);
  Envelope(m);
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailSubject, "attachments", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTextQp, "see the files", nullptr));
  for (const File& f : kFiles) {
    WriteFile(dir_.File(f.name), f.data);
    ASSERT_EQ(0, SrvMailAdd(m, f.code, dir_.File(f.name).c_str(), f.type)) << f.name;
  }
  // A missing file is reported when it is added, not at sending. The mail stays usable and gains
  // no part, as the part count below shows.
  ASSERT_EQ(kSrvMailNoFile, SrvMailAdd(m, kSrvMailAttachTyped, dir_.File("missing").c_str(), "x/y"));
  ASSERT_EQ(0, SrvMailSend(m, 0, nullptr));
  ASSERT_TRUE(smtp_.WaitMail(1));
  const std::vector<std::string> parts = Lines(smtp_.MailFile(1, "parts.txt"));
  // One line for the text part plus one for each file, in the order they were added.
  ASSERT_EQ(1u + std::size(kFiles), parts.size());
  EXPECT_EQ(std::vector<std::string>{"see the files"}, Lines(smtp_.MailFile(1, "part-0.txt")));
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const File& f = kFiles[i];
    SCOPED_TRACE(f.name);
    // Part 0 is the text, so file i is part i + 1.
    const int k = int(i) + 1;
    // A plain comparison keeps a mismatch from printing up to 100000 raw bytes into the test
    // output.
    EXPECT_TRUE(f.data == smtp_.MailFile(1, "part-" + std::to_string(k) + ".bin"));
    // The expected type repeats the client's rule: a given type wins, otherwise 0x25 in the high
    // byte means zip and the other codes in this table mean octet-stream.
    const char* type = f.type ? f.type : (f.code >> 8) == 0x25 ? "application/zip"
                                                                 : "application/octet-stream";
    // Bit 4 of the code selects quoted-printable, as it does for the text codes 0x0014 and 0x0024.
    const char* cte = (f.code & 4) ? "quoted-printable" : "base64";
    EXPECT_EQ(std::to_string(k) + " type=" + type + " charset=None cte=" + cte +
                  " filename=" + f.name,
              parts[i + 1]);
  }
  const std::string raw = smtp_.MailFile(1, "raw.eml");
  EXPECT_NE(std::string::npos, raw.find("; size=100000"));
  EXPECT_NE(std::string::npos, raw.find(" modification-date-parm=\""));
  // The two dashes at the end mark the closing boundary; without it the multipart body would be
  // left open.
  EXPECT_NE(std::string::npos, raw.find("-----=_NeXtPaRt_BoUnDaRy_--"));
}

TEST_F(MailTest, HeaderItems) {
  SrvMail* m = Open();
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailFrom, "server@t52.test", "T52 Server"));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTo, "a@t52.test", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTo, "b@t52.test", "B\xCC" "se"));   // "Böse"
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailCc, "c@t52.test", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailBcc, "hidden@t52.test", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailReplyTo, "reply@t52.test", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailDate, "Mon, 01 Jan 2024 10:00:00 +0000", nullptr));
  // Accepted but without effect: as with the subject, the first date counts, and the client then
  // generates none of its own.
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailDate, "Tue, 02 Jan 2024 10:00:00 +0000", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailPriority, "1", nullptr));
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailHeader, "X-Alert", "test value"));
  // The call succeeds although the header is left out of the mail; a result of 0 does not prove
  // that a free header is sent.
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailHeader, "Y-Ignored", "never"));
  // Unknown codes are refused one by one, and the mail can still be completed and sent afterwards.
  ASSERT_EQ(kSrvMailBadItem, SrvMailAdd(m, 0xF008, "x", nullptr));
  ASSERT_EQ(kSrvMailBadItem, SrvMailAdd(m, 0x3000, "x", nullptr));
  ASSERT_EQ(kSrvMailBadItem, SrvMailAdd(m, 0xF102, "x", nullptr));
  // Only the low 16 bits of the code are looked at, so this is an ordinary text line.
  ASSERT_EQ(0, SrvMailAdd(m, 0x10000 | kSrvMailTextQp, "high bits do not count", nullptr));
  ASSERT_EQ(0, SrvMailSend(m, 0, nullptr));
  ASSERT_TRUE(smtp_.WaitMail(1));
  const std::string h = smtp_.MailFile(1, "headers.txt");
  EXPECT_TRUE(HasLine(h, "From: T52 Server <server@t52.test>")) << h;
  // Several recipients of one kind share a single header line, and a display name is converted to
  // ISO-8859-1 and encoded like a subject.
  EXPECT_TRUE(HasLine(h, "To: a@t52.test, Böse <b@t52.test>")) << h;
  EXPECT_TRUE(HasLine(h, "CC: c@t52.test")) << h;
  EXPECT_TRUE(HasLine(h, "Reply-To: reply@t52.test")) << h;
  EXPECT_TRUE(HasLine(h, "Date: Mon, 01 Jan 2024 10:00:00 +0000")) << h;
  // One priority item produces two headers: this word and the number in X-Priority.
  EXPECT_TRUE(HasLine(h, "Priority: urgent")) << h;
  EXPECT_TRUE(HasLine(h, "X-Priority: 1")) << h;
  EXPECT_TRUE(HasLine(h, "X-Alert: test value")) << h;
  // A blind copy must not show in any header, yet its address has to be in the envelope checked
  // below, or it would not be delivered.
  EXPECT_EQ(std::string::npos, h.find("hidden"));
  EXPECT_EQ(std::string::npos, h.find("Y-Ignored"));
  const std::string env = smtp_.MailFile(1, "envelope.txt");
  for (const char* r : {"to a@t52.test", "to b@t52.test", "to c@t52.test", "to hidden@t52.test"})
    EXPECT_TRUE(HasLine(env, r)) << r;
  EXPECT_EQ(std::vector<std::string>{"high bits do not count"},
            Lines(smtp_.MailFile(1, "part-0.txt")));
}

TEST_F(MailTest, PriorityWords) {
  struct Case { const char* text; const char* word; };
  // With the 1 of HeaderItems the whole mapping is covered: up to 2 is urgent, 3 is normal, and
  // both 4 and 9 are non-urgent.
  const Case kCases[] = {{"2", "urgent"}, {"3", "normal"}, {"4", "non-urgent"}, {"9", "non-urgent"}};
  // All cases send to the same server, so the mail number runs on from case to case.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    SrvMail* m = Open();
    Envelope(m);
    ASSERT_EQ(0, SrvMailAdd(m, kSrvMailPriority, c.text, nullptr));
    ASSERT_EQ(0, SrvMailSend(m, 0, nullptr));
    ASSERT_TRUE(smtp_.WaitMail(++n));
    EXPECT_TRUE(HasLine(smtp_.MailFile(n, "headers.txt"), std::string("Priority: ") + c.word));
  }
}

TEST_F(MailTest, LongRecipientListLeavesTheRestOutOfTheHeader) {
  SrvMail* m = Open();
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailFrom, "server@t52.test", nullptr));
  std::vector<std::string> to;
  // The addresses have 37 or 38 characters, 2270 in all even without separators, so they cannot
  // all fit into a header that ends near 1790.
  for (int i = 0; i < 60; ++i) {
    to.push_back("recipient-with-a-long-name-" + std::to_string(i) + "@t52.test");
    ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTo, to.back().c_str(), nullptr));
  }
  ASSERT_EQ(0, SrvMailSend(m, 0, nullptr));
  ASSERT_TRUE(smtp_.WaitMail(1));
  const std::string raw = smtp_.MailFile(1, "raw.eml");
  // Date follows directly after To in this mail, so the text between the two is the complete
  // header with its folded lines.
  size_t start = raw.find("\nTo: ") + 1, end = raw.find("\r\nDate:");
  ASSERT_LT(start, end);
  const std::string header = raw.substr(start, end - start);
  // Addresses are added until the header has passed 1790 characters. The address that crosses the
  // limit is still written whole, hence the allowance of 60.
  EXPECT_GT(header.size(), 1790u);
  EXPECT_LT(header.size(), 1790u + 60);
  EXPECT_NE(std::string::npos, header.find(to[30]));
  EXPECT_EQ(std::string::npos, header.find(to[59]));
  const std::string env = smtp_.MailFile(1, "envelope.txt");
  // The limit concerns only what is displayed: every address still gets its own RCPT, including
  // those left out of the header.
  for (const std::string& r : to) EXPECT_TRUE(HasLine(env, "to " + r)) << r;
}

TEST_F(MailTest, MechanismChosenFromTheLastAuthLine) {
  struct Case { const char* ehlo; const char* user; const char* want; };
  // Only the last AUTH line of the reply counts, in the form "AUTH=" as well. From that line the
  // client takes CRAM-MD5 before LOGIN before PLAIN, in any letter case and only as whole words.
  // In the fourth case the earlier CRAM-MD5 is therefore lost and PLAIN is used.
  const Case kCases[] = {
      {R"(["250-AUTH LOGIN PLAIN", "250 AUTH=CRAM-MD5"])", "alert", "auth CRAM-MD5 alert"},
      {R"(["250 AUTH PLAIN LOGIN"])", "alert", "auth LOGIN alert"},
      {R"(["250 AUTH PLAIN"])", "alert", "auth PLAIN alert"},
      {R"(["250-AUTH CRAM-MD5 LOGIN", "250 AUTH PLAIN"])", "alert", "auth PLAIN alert"},
      {R"(["250-AUTH plain login cram-md5", "250 HELP"])", "alert", "auth CRAM-MD5 alert"},
      {R"(["250-AUTH XPLAIN LOGINX", "250 AUTH CRAM-MD5X"])", "alert", "auth none"},
      {R"(["250-8BITMIME", "250 HELP"])", "alert", "auth none"},
      {"null", "alert", "auth CRAM-MD5 alert"},   // aiosmtpd's own EHLO reply
      {"null", nullptr, "auth none"},             // no user: HELO
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ehlo);
    smtp_.SetConfig(std::string(R"({"users": {"alert": "s3cret"}, "ehlo": )") + c.ehlo + "}");
    SrvMail* m = Open(c.user, c.user ? "s3cret" : nullptr);
    // Success is expected in every case: when no usable mechanism is offered, the mail goes out
    // without a login even though a user was given.
    ASSERT_EQ(0, SendSimple(m));
    ASSERT_TRUE(smtp_.WaitMail(++n));
    const std::string env = smtp_.MailFile(n, "envelope.txt");
    EXPECT_TRUE(HasLine(env, c.want)) << env;
    EXPECT_EQ(0u, Lines(env).back().find(c.user ? "hello EHLO " : "hello HELO ")) << env;
  }
  // The totals follow from the table: CRAM-MD5 in the first, fifth and eighth case, LOGIN in the
  // second, PLAIN in the third and fourth.
  EXPECT_EQ(3, smtp_.CountEvents("auth CRAM-MD5 ok alert"));
  EXPECT_EQ(1, smtp_.CountEvents("auth LOGIN ok alert"));
  EXPECT_EQ(2, smtp_.CountEvents("auth PLAIN ok alert"));
}

TEST_F(MailTest, UserOrPasswordAloneMeansNoAuthentication) {
  // An empty string and a null pointer both count as missing, for the password here and in the
  // same way for the empty user below.
  for (const char* pw : {"", static_cast<const char*>(nullptr)}) {
    SrvMail* m = SrvMailOpen("127.0.0.1", smtp_.port(), 10, nullptr, 0, 0, "alert", pw);
    ASSERT_EQ(0, SendSimple(m));
  }
  SrvMail* m = SrvMailOpen("127.0.0.1", smtp_.port(), 10, nullptr, 0, 0, "", "s3cret");
  ASSERT_EQ(0, SendSimple(m));
  ASSERT_TRUE(smtp_.WaitMail(3));
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(HasLine(smtp_.MailFile(n, "envelope.txt"), "auth none"));
  // Not even a refused attempt may be logged: the client must not start a login with half of the
  // data.
  EXPECT_EQ(std::string::npos, smtp_.Events().find("auth "));
}

TEST_F(MailTest, WrongPasswordIsRefusedForEveryMechanism) {
  // Each reply offers a single mechanism, so the client has no choice and every one of the three
  // is exercised.
  for (const char* ehlo : {R"(["250 AUTH CRAM-MD5"])", R"(["250 AUTH LOGIN"])",
                           R"(["250 AUTH PLAIN"])"}) {
    SCOPED_TRACE(ehlo);
    smtp_.SetConfig(std::string(R"({"users": {"alert": "s3cret"}, "ehlo": )") + ehlo + "}");
    // 30 for the hello step plus 8 for a login refusal. Unlike a server that offers no login, a
    // refused one ends the session, so no mail arrives.
    EXPECT_EQ(38, SendSimple(Open("alert", "wrong")));
  }
  EXPECT_EQ(0, smtp_.MailCount());
  EXPECT_EQ(1, smtp_.CountEvents("auth CRAM-MD5 refused alert"));
  EXPECT_EQ(1, smtp_.CountEvents("auth LOGIN refused alert"));
  EXPECT_EQ(1, smtp_.CountEvents("auth PLAIN refused alert"));
}

TEST_F(MailTest, EhloRefusedFallsBackToHelo) {
  // A 500 to EHLO makes the client start again with HELO, which offers no login, so the mail goes
  // out without one despite the user. A 421 does not lead there, as the next test shows.
  smtp_.SetConfig(R"({"users": {"alert": "s3cret"}, "faults": {"EHLO": "500 no EHLO here"}})");
  ASSERT_EQ(0, SendSimple(Open("alert", "s3cret")));
  ASSERT_TRUE(smtp_.WaitMail(1));
  const std::string env = smtp_.MailFile(1, "envelope.txt");
  EXPECT_TRUE(HasLine(env, "auth none"));
  EXPECT_EQ(0u, Lines(env).back().find("hello HELO "));
}

TEST_F(MailTest, RefusedStepsGiveStepPlusOffset) {
  struct Case { const char* faults; bool auth; int rc; };
  // The result is the step's number plus the offset of the reply code: greeting 20, hello and
  // login 30, RCPT 40, MAIL 50, DATA and its end 60, QUIT 70. A 550 to RCPT is 40 + 6 = 46. A
  // connection closed by the server gives kSrvMailLost, except in the hello step, where it gives a
  // bare 30. The RSET case shows that the way from a refused EHLO to HELO includes an RSET.
  const Case kCases[] = {
      {R"({"greeting": "421 busy"})", false, 23},
      {R"({"greeting": "554 go away"})", false, 25},
      {R"({"greeting": "close"})", false, kSrvMailLost},
      {R"({"HELO": "502 no"})", false, 32},
      {R"({"HELO": "close"})", false, 30},
      {R"({"EHLO": "421 closing"})", true, 33},
      {R"({"EHLO": "close"})", true, 30},
      {R"({"EHLO": "500 x", "RSET": "451 no"})", true, 35},
      {R"({"AUTH": "454 try later"})", true, 38},
      {R"({"AUTH": "535 no"})", true, 38},
      {R"({"AUTH": "504 unknown"})", true, 32},
      {R"({"AUTH": "close"})", true, 30},
      {R"({"MAIL": "451 local error"})", false, 55},
      {R"({"MAIL": "530 auth first"})", false, 57},   // +8 only in the hello step
      {R"({"MAIL": "close"})", false, kSrvMailLost},
      {R"({"RCPT": "550 no such user"})", false, 46},
      {R"({"RCPT": "452 too many"})", false, 44},
      {R"({"DATA": "554 no data"})", false, 65},
      {R"({"END": "552 too big"})", false, 64},
      {R"({"END": "close"})", false, kSrvMailLost},
      {R"({"QUIT": "500 what"})", false, 71},
      {R"({"QUIT": "close"})", false, kSrvMailLost},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.faults);
    smtp_.SetConfig(std::string(R"({"users": {"alert": "s3cret"}, "faults": )") + c.faults + "}");
    // A fault in EHLO or AUTH is reached only with a user, one in HELO only without, so each case
    // picks the matching session.
    EXPECT_EQ(c.rc, SendSimple(c.auth ? Open("alert", "s3cret") : Open()));
  }
}

TEST_F(MailTest, LocalFailures) {
  SrvMail* m = Open();
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailFrom, "server@t52.test", nullptr));
  EXPECT_EQ(kSrvMailNoTo, SrvMailSend(m, 0, nullptr));
  m = Open();
  ASSERT_EQ(0, SrvMailAdd(m, kSrvMailTo, "admin@t52.test", nullptr));
  EXPECT_EQ(kSrvMailNoFrom, SrvMailSend(m, 0, nullptr));
  m = Open();
  Envelope(m);
  // The 1 ends the mail unsent and still returns 0, although the mail was complete enough to go
  // out.
  EXPECT_EQ(0, SrvMailSend(m, 1, nullptr));   // discarded: nothing goes out
  EXPECT_EQ(kSrvMailNoObject, SrvMailAdd(nullptr, kSrvMailTo, "x", nullptr));
  EXPECT_EQ(kSrvMailNoObject, SrvMailSend(nullptr, 0, nullptr));
  uint16_t closed = 0;
  // The returned descriptor keeps the port reserved, so no other program can start listening on it
  // while the test expects a refusal. It is closed only after the attempts.
  int reserved = TestClosedPort(&closed);
  ASSERT_GE(reserved, 0);
  m = SrvMailOpen("127.0.0.1", closed, 10, nullptr, 0, 0, nullptr, nullptr);
  EXPECT_EQ(kSrvMailNoConnect, SendSimple(m));
  // Names under .invalid never resolve; a failed lookup gives the same result as a refused
  // connection.
  m = SrvMailOpen("no-such-host.invalid", 25, 10, nullptr, 0, 0, nullptr, nullptr);
  EXPECT_EQ(kSrvMailNoConnect, SendSimple(m));
  ::close(reserved);
  // Three of the mails above were opened for the real server. That it saw no connection shows that
  // missing addresses and a discard are dealt with before the client connects.
  EXPECT_EQ(0, smtp_.CountEvents("connect"));
}

TEST_F(MailTest, ThroughDanteSocks4And5) {
  // Declared before the proxy, so the directory is still there while the proxy shuts down.
  TestTempDir pdir;
  TestDanteProxy proxy(pdir.path());
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  int n = 0;
  // The types are 1 for SOCKS 4, 2 for SOCKS 4a and 3 for SOCKS 5.
  for (int type : {1, 2, 3}) {   // 4a with a name the client resolves goes as SOCKS 4
    SCOPED_TRACE(type);
    SrvMail* m = SrvMailOpen("127.0.0.1", smtp_.port(), 10, "127.0.0.1", proxy.port(), type,
                             "alert", "s3cret");
    ASSERT_EQ(0, SendSimple(m));
    ASSERT_TRUE(smtp_.WaitMail(++n));
    EXPECT_TRUE(HasLine(smtp_.MailFile(n, "envelope.txt"), "auth CRAM-MD5 alert"));
  }
  uint16_t closed = 0;
  int reserved = TestClosedPort(&closed);
  // The proxy itself is reachable here and only the target refuses; the caller gets the same
  // result as for a failed direct connection.
  SrvMail* m = SrvMailOpen("127.0.0.1", closed, 10, "127.0.0.1", proxy.port(), 3, nullptr, nullptr);
  EXPECT_EQ(kSrvMailNoConnect, SendSimple(m));
  ::close(reserved);
}

namespace {

// A SOCKS 4a proxy stub: takes the request (recorded), connects to the
// target port it was made for, grants, and relays both ways until one side
// closes.
struct Socks4aStub {
  explicit Socks4aStub(uint16_t target) : target_(target) {}
  // The handler serves the connection while the test thread runs, so both sides take this lock
  // around request.
  std::mutex mu;
  std::string request;   // guarded by mu
  uint16_t target_;

  // The returned function keeps a pointer to this stub, so the stub has to outlive the peer that
  // runs it; the test declares it first for that reason.
  TestTcpPeer::Handler Handler() {
    return [this](int fd) {
      // Eight fixed bytes (version, command, port, address), then two strings ending in NUL: the
      // user and, in SOCKS 4a, the host name.
      std::string r = TestRecvExact(fd, 8);
      r += TestRecvUntilNul(fd, 300);
      r += TestRecvUntilNul(fd, 300);
      {
        // The lock covers just the assignment. Held during the relay below, it would make the test
        // wait until the whole session had ended.
        std::lock_guard<std::mutex> g(mu);
        request = r;
      }
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The target is fixed to the loopback address and target_; the name in the request is
      // recorded but not resolved, so it may be one that does not exist.
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(target_);
      if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // 0x5b refuses and 0x5a grants. The length is passed because the reply starts with a NUL,
        // which would otherwise make an empty string.
        TestSendAll(fd, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
        ::close(up);
        return;
      }
      TestSendAll(fd, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[4096];
      for (;;) {
        // An error, or 20 seconds without data from either side, ends the relay, so a hanging
        // client cannot block the test for good.
        if (::poll(p, 2, 20000) <= 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          // Hang-up and error also lead to the recv, which then returns 0 or less and ends the
          // loop; data still waiting is passed on first.
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          // The other end of entry i is entry 1 - i, so one loop serves both directions.
          done = n <= 0 || !TestSendAll(p[1 - i].fd, std::string(buf, size_t(n)));
        }
        if (done) break;
      }
      ::close(up);
    };
  }
};

}  // namespace

TEST_F(MailTest, ThroughSocks4aStubWithTheServerName) {
  Socks4aStub stub(smtp_.port());
  TestTcpPeer proxy(stub.Handler());
  // The client cannot resolve this name, so it has to hand it to the proxy. A name it can resolve
  // goes out as plain SOCKS 4, as in the test with danted.
  SrvMail* m = SrvMailOpen("smtp.t52.invalid", smtp_.port(), 10, "127.0.0.1", proxy.port(), 2,
                           nullptr, nullptr);
  ASSERT_EQ(0, SendSimple(m));
  ASSERT_TRUE(smtp_.WaitMail(1));
  std::lock_guard<std::mutex> g(stub.mu);
  // The port travels with its high byte first.
  const std::string port{char(smtp_.port() >> 8), char(smtp_.port() & 0xff)};
  EXPECT_EQ(std::string("\x04\x01", 2) + port + std::string("\0\0\0\1", 4),
            stub.request.substr(0, 8));
  // 17 is the 16 characters of the name plus its NUL; taken from the end, the check does not
  // depend on the user string in between.
  EXPECT_EQ(std::string("smtp.t52.invalid") + '\0',
            stub.request.substr(stub.request.size() - 17));
}
