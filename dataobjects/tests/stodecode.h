// stodecode.h - an independent reader of the stored-object formats for the
// tests: RIPEMD-128 written here (checked against the published vectors),
// IDEA from Crypto++, zlib's CRC-32 and raw inflate, and
// parsers of export files, chunks and the item stream that share no code
// with the implementation.
#pragma once

#include <crypto++/idea.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace stodecode {

// Turns the bytes of an export back into comparable items in two stages. ParseExport splits the
// file into chunks and, when the magic says it is enciphered, derives a key with KeyOf and runs
// IdeaDecipher and then Unmix over each chunk. ParseChunks takes those chunks, checks them all,
// and joins their payloads into items. The functions share no state: failures come back in the
// error string of the result, which stays empty on success. Inflate stands apart, for data that a
// caller knows to be deflated.
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Crc(const uint8_t* p, size_t n) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), p, uInt(n)));
}

// ---- RIPEMD-128 ----
struct Rmd128 {
  // Needs s from 1 to 31, since s = 0 would shift a 32-bit value by 32, which is undefined. The
  // tables below hold 5 to 15.
  static uint32_t Rol(uint32_t x, int s) { return x << s | x >> (32 - s); }
  static void Compress(uint32_t h[4], const uint32_t x[16]) {
    static const int r1[64] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                               7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
                               3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
                               1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2};
    static const int r2[64] = {5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
                               6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
                               15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
                               8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14};
    static const int s1[64] = {11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
                               7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
                               11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
                               11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12};
    static const int s2[64] = {8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
                               9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
                               9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
                               15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8};
    static const uint32_t k1[4] = {0, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
    static const uint32_t k2[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0};
    auto f = [](int j, uint32_t x, uint32_t y, uint32_t z) -> uint32_t {
      switch (j / 16) {
        case 0: return x ^ y ^ z;
        case 1: return (x & y) | (~x & z);
        case 2: return (x | ~y) ^ z;
        default: return (x & z) | (y & ~z);
      }
    };
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint32_t aa = a, bb = b, cc = c, dd = d;
    for (int j = 0; j < 64; ++j) {
      uint32_t t = Rol(a + f(j, b, c, d) + x[r1[j]] + k1[j / 16], s1[j]);
      a = d; d = c; c = b; b = t;
      // The second line takes the round functions in reverse: j = 0 asks for f(63), the last
      // group, and j = 48 for f(15), the first.
      t = Rol(aa + f(63 - j, bb, cc, dd) + x[r2[j]] + k2[j / 16], s2[j]);
      aa = dd; dd = cc; cc = bb; bb = t;
    }
    // Kept aside because h[0] is still needed for h[3], and h[1] is overwritten next.
    const uint32_t t = h[1] + c + dd;
    h[1] = h[2] + d + aa;
    h[2] = h[3] + a + bb;
    h[3] = h[0] + b + cc;
    h[0] = t;
  }
  static void Init(uint32_t h[4]) {
    h[0] = 0x67452301; h[1] = 0xEFCDAB89; h[2] = 0x98BADCFE; h[3] = 0x10325476;
  }
  static void Block(uint32_t h[4], const uint8_t* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Le32(p + 4 * i);
    Compress(h, x);
  }
  // The whole hash, as hex.
  static std::string Hex(const std::string& msg) {
    uint32_t h[4];
    Init(h);
    std::string m = msg;
    const uint64_t bits = uint64_t(msg.size()) * 8;
    // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit count in 8 bytes, low byte
    // first. A 3-byte message gets 52 zeros and fills one block; a 56-byte one no longer has room
    // for the count and takes two.
    m += char(0x80);
    while (m.size() % 64 != 56) m += char(0);
    for (int i = 0; i < 8; ++i) m += char(bits >> (8 * i));
    for (size_t i = 0; i < m.size(); i += 64) Block(h, reinterpret_cast<const uint8_t*>(m.data() + i));
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const uint8_t byte = uint8_t(h[i] >> (8 * j));
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    return out;
  }
};

// The cipher key of a password: the text repeated to 64 characters, one
// compression from the initial state, the state words' bytes in order.
inline void KeyOf(const std::string& password, uint8_t key[16]) {
  uint8_t text[64] = {};
  // The emptiness test also keeps the remainder from dividing by zero; the text then stays all
  // zeros. With "abc" the last byte, index 63, is 'a'. No padding or length is added, so the key
  // differs from what Hex gives for the password.
  for (size_t i = 0; i < 64 && !password.empty(); ++i) text[i] = uint8_t(password[i % password.size()]);
  uint32_t h[4];
  Rmd128::Init(h);
  Rmd128::Block(h, text);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) key[4 * i + j] = uint8_t(h[i] >> (8 * j));
}

// IDEA deciphering of whole 8-byte blocks by Crypto++ (Debian's OpenSSL
// is built without IDEA, in its legacy provider too). Our words are
// little-endian, IDEA's big-endian: the key and the blocks have their byte
// pairs swapped on the way.
inline bool IdeaDecipher(const uint8_t key[16], uint8_t* p, size_t n) {
  uint8_t k[16];
  for (int i = 0; i < 16; i += 2) {
    k[i] = key[i + 1];
    k[i + 1] = key[i];
  }
  CryptoPP::IDEA::Decryption idea(k, 16);
  // Blocks are independent of each other, and a tail shorter than 8 bytes is left as it is: of
  // 2004 bytes the last 4 pass through unchanged.
  for (size_t at = 0; at + 8 <= n; at += 8) {
    uint8_t b[8];
    for (int i = 0; i < 8; i += 2) {
      b[i] = p[at + size_t(i) + 1];
      b[i + 1] = p[at + size_t(i)];
    }
    idea.ProcessBlock(b);
    for (int i = 0; i < 8; i += 2) {
      p[at + size_t(i)] = b[i + 1];
      p[at + size_t(i) + 1] = b[i];
    }
  }
  return true;
}

// The byte chaining, undone from the end: x = ror1(b ^ swap(a) ^ K(pos)).
inline void Unmix(uint8_t* p, size_t n) {
  auto rol = [](uint8_t x) { return uint8_t(x << 1 | x >> 7); };
  auto ror = [](uint8_t x) { return uint8_t(x >> 1 | x << 7); };
  auto swap = [](uint8_t x) { return uint8_t(x << 4 | x >> 4); };
  // Runs from n - 2 down to 0, because each step reads the following byte in its restored form;
  // the last byte is never changed. Lengths 0 and 1 do nothing, and n - 1 cannot wrap.
  for (size_t i = n < 2 ? 0 : n - 1; i-- > 0;) {
    const uint16_t c = uint16_t(i);
    // The key byte depends on the position alone: for i = 0x0103, ror(0x03) is 0x81 and rol(0x01)
    // is 0x02, giving 0x83.
    const uint8_t k = uint8_t(ror(uint8_t(c)) ^ rol(uint8_t(c >> 8)));
    p[i] = swap(uint8_t(p[i + 1] ^ k ^ rol(p[i])));
  }
}

// ---- export files ----
struct ExportFile {
  bool enciphered = false;
  std::string checkBlock;               // deciphered
  std::vector<std::string> chunks;      // deciphered and unmixed
  // Empty on success. After a failure, the chunks read before it are still in the list.
  std::string error;
};
inline ExportFile ParseExport(const std::string& file, const std::string& password = "") {
  ExportFile f;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
  size_t at = 4;
  if (file.size() < 4) {
    f.error = "short";
    return f;
  }
  uint8_t key[16];
  if (Le32(p) == 0x51544352) {
    f.enciphered = true;
    KeyOf(password, key);
    std::string cb = file.substr(4, 8);
    if (!IdeaDecipher(key, reinterpret_cast<uint8_t*>(cb.data()), 8)) f.error = "idea";
    // Handed over without judging it: a wrong password is not reported as an error here, so the
    // caller has to compare this block.
    f.checkBlock = cb;
    at = 12;
  } else if (Le32(p) != 0x51545258) {
    f.error = "magic";
    return f;
  }
  // A chunk is its number, its length and its body. Numbers must count up from 0, so a lost or
  // reordered chunk stops the parse; a file that ends right after its head gives no chunks and no
  // error.
  for (uint32_t n = 0; at < file.size(); ++n) {
    if (at + 8 > file.size() || Le32(p + at) != n) {
      f.error = "chunk head " + std::to_string(n);
      return f;
    }
    const uint32_t len = Le32(p + at + 4);
    at += 8;
    if (at + len > file.size()) {
      f.error = "chunk body " + std::to_string(n);
      return f;
    }
    std::string c = file.substr(at, len);
    at += len;
    if (f.enciphered) {
      // Deciphering comes first, since Unmix works on the deciphered bytes.
      IdeaDecipher(key, reinterpret_cast<uint8_t*>(c.data()), len);
      Unmix(reinterpret_cast<uint8_t*>(c.data()), len);
    }
    f.chunks.push_back(c);
  }
  return f;
}

// ---- the item stream ----
struct Item {
  uint32_t key;
  uint16_t type;
  uint8_t level;
  std::string data;
  bool operator==(const Item& o) const {
    return key == o.key && type == o.type && level == o.level && data == o.data;
  }
};
struct Content {
  uint16_t contentType = 0;
  std::vector<Item> items;
  std::string error;
};
// Checks each chunk (CRC, version, sizes) and walks the items.
inline Content ParseChunks(const std::vector<std::string>& chunks, uint32_t version) {
  Content c;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(chunks[i].data());
    const size_t n = chunks[i].size();
    // Only the last chunk may be shorter than 2004 bytes. The size test must come first, because
    // the reads below rely on at least 10 bytes.
    if (n < 10 || n > 2004 || (i + 1 < chunks.size() && n != 2004)) c.error = "size";
    else if (Le32(p) != Crc(p + 4, n - 4)) c.error = "crc";
    else if (Le32(p + 4) != version) c.error = "version";
    if (!c.error.empty()) {
      c.error += " of chunk " + std::to_string(i);
      return c;
    }
  }
  if (chunks.empty()) return c;
  c.contentType = Le16(reinterpret_cast<const uint8_t*>(chunks[0].data()) + 8);
  size_t ci = 0, pos = 10;
  auto slot = [&](size_t k) { return Le16(reinterpret_cast<const uint8_t*>(chunks[k].data()) + 8); };
  auto get = [&](uint8_t* b) {
    // A loop rather than a single test, so that a last chunk with no payload is passed over too.
    // After false, ci is past the end and must not be used as an index.
    while (pos == chunks[ci].size()) {
      if (++ci == chunks.size()) return false;
      pos = 10;
    }
    *b = uint8_t(chunks[ci][pos++]);
    return true;
  };
  for (;;) {
    uint8_t h[9];
    // Running out here, between items, is the normal end; inside a header it is an error.
    if (!get(h)) break;
    // Taken after the first byte, as reading that may itself have moved to a new chunk.
    const size_t began = ci;
    for (int i = 1; i < 9; ++i)
      if (!get(h + i)) {
        c.error = "header cut";
        return c;
      }
    Item it{Le32(h), Le16(h + 4), h[6], {}};
    uint32_t left = Le16(h + 7);
    // When the header was split between chunks, the new chunk's slot replaces the header's length
    // unless it is 0xFFFF.
    if (ci != began && slot(ci) != 0xFFFF) left = slot(ci);
    for (;;) {
      // 0xFFFF means the data fills the rest of this chunk and goes on in the next, whose slot
      // gives the length there. With 3000 bytes and a header at offset 10, the first chunk holds
      // 1985 bytes from offset 19 and the next slot says 1015.
      if (left != 0xFFFF) {
        if (pos + left > chunks[ci].size()) {
          c.error = "data past chunk";
          return c;
        }
        it.data += chunks[ci].substr(pos, left);
        pos += left;
        break;
      }
      it.data += chunks[ci].substr(pos);
      pos = chunks[ci].size();
      // In the last chunk 0xFFFF simply means up to its end.
      if (ci + 1 == chunks.size()) break;
      ++ci;
      pos = 10;
      left = slot(ci);
    }
    c.items.push_back(it);
  }
  return c;
}

// Raw inflate (no zlib header) of a whole stream.
inline bool Inflate(const std::string& in, std::string* out) {
  z_stream z{};
  // Negative window bits select raw deflate, here with the largest window, 32 KB.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  char buf[65536];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    // Appends, so earlier content of out is kept, and partial output remains after a failure.
    out->append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  // Truncated input ends the loop with a code other than Z_OK once no progress is possible, and so
  // returns false.
  return r == Z_STREAM_END;
}

}  // namespace stodecode
