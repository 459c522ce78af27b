// mailclient.h - a small SMTP client: one MIME message composed in memory
// and sent over one connection, directly or through a SOCKS proxy.
// Owns: SrvMail (the mail object), its arena, the header word and
// quoted-printable encoders, the SMTP dialogue and its numeric results.
// Not here: what is mailed and when (alertmgr.h).
//
// A mail belongs to the caller from SrvMailOpen until SrvMailSend, which
// frees it in every case. One mail is used by one thread; different mails
// may be composed and sent on different threads at once. Every wait is
// bounded by the wait time-out given at open (the connect included).
// Texts given to the calls are in the program's character set; the client
// converts them to ANSI (ISO-8859-1) or OEM as the part asks.
#pragma once

#include <cstdint>

struct SrvMail;

// ---- item codes of SrvMailAdd (only the low 16 bits count) ----
//
// 0x0000-0x0FFF: one line of body text; the code is the kind of its text
// part. Bits 1-3 (code & 0xE) the transfer encoding: 4 quoted-printable
// (the line is encoded), 6 "8bit", anything else "7bit" (the line goes as
// it is). Bits 4-7 the character set: 0x00 ISO-8859-1 (line converted to
// ANSI), 0x10 IBM437, 0x20 IBM850 (converted to OEM); other values give an
// empty charset value and OEM lines.
inline constexpr uint32_t kSrvMailTextQp = 0x0004;   // ISO-8859-1, quoted-printable
// 0x1000-0x2FFF, 0xE000-0xEFFF: attach the file named by the text. Code bit
// 2 set: quoted-printable in 128-byte chunks, else base64 in lines of 76
// characters. Bits 8-15 the content type: 0x11 image/gif, 0x12 image/jpeg,
// 0x13 image/tiff, 0x21 application/octet-stream, 0x23 application/rtf,
// 0x24 application/pdf, 0x25 application/zip, 0x26 application/msword,
// 0xE0 the second text; other values leave the type empty.
inline constexpr uint32_t kSrvMailAttachTyped = 0xE002;   // base64, type from the second text
// Envelope and header items: the second text is a display name (encoded
// as a header word) or, for kSrvMailHeader, the header's value.
inline constexpr uint32_t kSrvMailFrom = 0xF001;
inline constexpr uint32_t kSrvMailTo = 0xF002;
inline constexpr uint32_t kSrvMailCc = 0xF003;
inline constexpr uint32_t kSrvMailBcc = 0xF004;       // receives the mail, never in a header
inline constexpr uint32_t kSrvMailSubject = 0xF005;   // the first one given stays
inline constexpr uint32_t kSrvMailReplyTo = 0xF006;
inline constexpr uint32_t kSrvMailDate = 0xF007;      // replaces the generated date
inline constexpr uint32_t kSrvMailPriority = 0xF101;  // decimal text: 1-2 urgent, 3 normal, 4+ non-urgent
inline constexpr uint32_t kSrvMailHeader = 0xF201;    // extra header; the name must begin "X-"

// ---- results ----
inline constexpr int kSrvMailOk = 0;
inline constexpr int kSrvMailNoTo = 8;          // no To address
inline constexpr int kSrvMailNoFrom = 9;        // no From address
inline constexpr int kSrvMailNoHostName = 10;   // the local host name cannot be had
inline constexpr int kSrvMailNoConnect = 11;    // no connection (directly or through the proxy)
inline constexpr int kSrvMailWriteFailed = 12;  // a command or message line did not go out
inline constexpr int kSrvMailBadItem = 13;      // SrvMailAdd: item code not in the table
inline constexpr int kSrvMailNoFile = 14;       // SrvMailAdd: the attachment cannot be opened
inline constexpr int kSrvMailTooBig = 15;       // the mail outgrew its 32 MB arena; never sent
inline constexpr int kSrvMailNoObject = 19;     // no mail object
// A refused step gives its base plus the offset of the reply (below).
inline constexpr int kSrvMailStepGreeting = 20;
inline constexpr int kSrvMailStepHello = 30;    // EHLO, HELO, RSET, AUTH; 30 alone: lost there
inline constexpr int kSrvMailStepRcpt = 40;
inline constexpr int kSrvMailStepMail = 50;
inline constexpr int kSrvMailStepData = 60;     // DATA, or the message after it
inline constexpr int kSrvMailStepQuit = 70;
inline constexpr int kSrvMailLost = 256;        // connection lost or time-out waiting for a reply
// Reply offsets: 500, 501, 503 +1; 502, 504 +2; 421 +3; 452, 552 +4;
// 451, 554 +5; 450, 550, 551, 553 +6; in the hello step only 432, 454,
// 530, 534, 535, 538 +8; any other +7.
int SrvMailReplyOffset(int code, int helloStep);

// A new mail for server:port (0 = 25), waiting at most timeoutSec for the
// server (0 = 60, held within 10 to 300). proxyHost null or empty: no
// proxy; else proxyType 1 SOCKS 4, 2 SOCKS 4a, 3 SOCKS 5. user and
// password are used (EHLO and authentication) only when both are
// non-empty. Null when memory is short. Any thread.
SrvMail* SrvMailOpen(const char* server, int port, int timeoutSec, const char* proxyHost,
                     int proxyPort, int proxyType, const char* user, const char* password);

// Adds one item (codes above). text null counts as empty, text2 null too.
// 0; 13 unknown code; 14 the file cannot be opened; 15 the arena is full
// (the mail will not be sent); 19 null mail.
int SrvMailAdd(SrvMail* mail, uint32_t code, const char* text, const char* text2);

// Sends the mail (nothing with discard set: 0) and frees it in every case.
// 0 sent, or a result above; *bytes (may be null) gets the bytes received
// plus sent on the connection after a successful send.
int SrvMailSend(SrvMail* mail, int discard, uint32_t* bytes);

// Encoders, exposed for the tests. The results are NUL-terminated and
// written to out, whose capacity must be at least the *Max of the input.
//
// Quoted-printable of n bytes from column 0: soft breaks "=\r\n" keep
// lines within 73 characters. lineEnd: a line end follows, so a blank at
// the very end is written as "=20" (a soft break or chunk end follows
// otherwise). Dots are not touched: dot-stuffing is the line writer's.
inline constexpr uint32_t SrvMailQpMax(uint32_t n) { return 3 * n + 3 * (3 * n / 70 + 1) + 1; }
uint32_t SrvMailQpEncode(char* out, const uint8_t* p, uint32_t n, bool lineEnd);
// A header word of an ANSI text: as it is, or as "=?iso-8859-1?Q?...?="
// encoded words folded before they pass 70 characters, when it holds a
// byte below 0x20 or above 0x7F. quoting: for a display name inside
// double quotes (the double quote and backslash get a backslash).
inline constexpr uint32_t SrvMailWordMax(uint32_t n) { return 4 * n + 20 * (4 * n / 50 + 1) + 1; }
uint32_t SrvMailEncodeWord(char* out, const char* ansi, bool quoting);
