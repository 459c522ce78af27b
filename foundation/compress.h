// compress.h - Deflate compression (raw RFC 1951 streams, no zlib or gzip
// wrapper) with virtual input and output.
// Owns: cSysCompr, the one compression engine (encoder levels 0 to 4 and
// the decoder), and the classes around it: cSysComprFile (file to file)
// and cSysComprBuffer with cSysComprBufData / cSysComprBufElm (memory to
// memory).
// Not here: where the bytes come from and go to; derived classes decide
// that in ReadInput and WriteOutput.
// Thread contract: an object runs one Compress or Decompress at a time, on
// the calling thread; ReadInput and WriteOutput are called on that thread.
// Different objects are independent.
//
// Two additions to the format: level 0 writes the byte 0x07 (final block
// of the reserved type 3) followed by the input unchanged, and the decoder
// reads such a stream back. Levels 1 to 4 write plain Deflate that any
// raw-Deflate decoder reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/dynarr.h"
#include "platform/pf_handle.h"

struct SysFileReadAhead;

// Compression error codes (returned negated). -1 is kSysErrGeneric: a
// stored block whose length check fails, an output that stops taking bytes
// (see WriteOutput), a type-3 block that is not the first byte, or set-up
// without memory.
inline constexpr int kSysErrComprWrite = 1002;       // cSysComprFile: short write
inline constexpr int kSysErrComprRead = 1004;        // cSysComprFile: short read
inline constexpr int kSysErrComprTruncated = 1005;   // input ended before the final block did
inline constexpr int kSysErrComprLengths = 1006;     // invalid or over-subscribed code lengths, too many codes
inline constexpr int kSysErrComprNoMemory = 1007;    // no memory for decoding tables
inline constexpr int kSysErrComprIncomplete = 1008;  // incomplete code in a dynamic block
inline constexpr int kSysErrComprBadCode = 1009;     // invalid code or distance, repeat past the end

// An output that takes nothing while bytes cannot be held any longer (more
// than 32 KB waiting, or the final call) is offered them this many times in
// a row before the run fails with -1; the bytes are never dropped.
inline constexpr int kSysComprOutTries = 16;

class cSysCompr {
 public:
  static constexpr int kModeDecompress = 5;
  static constexpr uint32_t kPiece = 32768;   // most bytes asked of ReadInput

  cSysCompr() = default;
  cSysCompr(const cSysCompr&) = delete;
  cSysCompr& operator=(const cSysCompr&) = delete;
  virtual ~cSysCompr();   // releases buffers still held

  // Compresses everything ReadInput supplies into WriteOutput at level 0
  // (store) to 4; other levels behave as 3. Makes the final output call
  // (final flag 1) unless an error stopped the run. Returns 0 or the first
  // error: a negative result of ReadInput or WriteOutput, -1 when WriteOutput
  // stops taking bytes, -1 when the buffers cannot be had. Empty input gives
  // no output at levels 1 to 4 and the one byte 0x07 at level 0.
  int Compress(int level);

  // Decodes one stream from ReadInput to WriteOutput: blocks up to the one
  // with the final bit, or a level-0 stream to the end of the input. No
  // input at all is the empty stream (what levels 1 to 4 make of nothing);
  // input that ends before the final block is -1005. A level-0 stream's
  // bytes go out like any other output: what is not taken is offered again.
  // Returns 0 or the first error (codes above, or a negative result of the
  // virtual calls); after an error no final output call is made. Input read
  // beyond the end of the stream stays counted in InputUnused.
  int Decompress();

  int Mode() const { return mode_; }                // level, or 5 while decompressing
  uint64_t OutTotal() const { return outTotal_; }   // bytes WriteOutput took in the last run
  int Error() const { return error_; }
  // After Decompress: bytes ReadInput supplied that the stream did not use.
  uint32_t InputUnused() const { return inFill_ - inPos_; }

 protected:
  // Up to max bytes into buf -> bytes supplied (> 0), 0 at the end of the
  // input, or a negative error that ends the run.
  virtual int ReadInput(uint8_t* buf, uint32_t max) = 0;

  // Offers count bytes (count may be 0 in the final call) -> bytes taken
  // (0 to count) or a negative error that ends the run. Bytes not taken are
  // offered again at the next call, in front of newer bytes; the last call
  // of a run has final set. Keeping bytes back is fine while at most 32 KB
  // wait; beyond that, and in the final call, the bytes are offered again
  // at once, and kSysComprOutTries calls in a row that take nothing fail
  // the run with -1. A result above count fails the run with -1.
  virtual int WriteOutput(const uint8_t* bytes, uint32_t count, int final) = 0;

 private:
  struct cDeflate;   // encoder state, held during Compress (compress.cpp)
  struct cInflate;   // decoder state, held during Decompress (inflate.cpp)

  // Output buffer of 64 KB: [32K, 64K) is filled (and, while decoding, is
  // the 32 KB window); the bytes not taken yet wait at the end of [0, 32K),
  // in front of the filled ones.
  static constexpr uint32_t kOutHalf = 32768;
  // Offers the waiting and the filled bytes, keeps what is not taken (see
  // WriteOutput) and empties the filled half. Returns the error state.
  int FlushOut(int final);
  void Release();          // frees the buffers and state of a run
  void ReleaseInflate();   // the decoder's part of that (inflate.cpp)
  void RunStore();
  void RunInflate();

  int mode_ = 0;
  int error_ = 0;
  uint64_t outTotal_ = 0;
  uint32_t inFill_ = 0;   // decoder input buffer fill and read position
  uint32_t inPos_ = 0;
  uint8_t* out_ = nullptr;
  uint32_t outFill_ = 0;
  uint32_t outWait_ = 0;
  cDeflate* def_ = nullptr;
  cInflate* inf_ = nullptr;
};

// File to file. Flags: bits 0-3 the level, kSysComprFileCrc keeps a CRC-32
// of the uncompressed bytes (read when compressing, written when
// decompressing), kSysComprFileReadAhead reads through a 128 KB read-ahead
// reader, kSysComprFileDecompress decodes instead.
inline constexpr uint32_t kSysComprFileCrc = 0x10;
inline constexpr uint32_t kSysComprFileReadAhead = 0x20;
inline constexpr uint32_t kSysComprFileDecompress = 0x40;

class cSysComprFile : public cSysCompr {
 public:
  // Reads inputSize bytes of in from its position (from offset 0 through a
  // read-ahead reader, which starts there) and writes the result to out at
  // its position. Neither file is closed. *outTotal (may be null) gets the
  // bytes written. 0 or the first error: -1004 a read failed or came back
  // short, -1002 a write failed or came back short, or a compression error.
  int Run(uint32_t flags, uint64_t inputSize, uint64_t* outTotal, tSysHandle in, tSysHandle out);
  // The same, reading through the caller's read-ahead reader (not closed).
  int Run(uint32_t flags, uint64_t inputSize, uint64_t* outTotal, SysFileReadAhead* in,
          tSysHandle out);
  // The whole file inName into outName: the input opened for reading with
  // others allowed to read only, the output created or emptied for writing
  // by us alone; both closed at the end. An open failure returns minus the
  // Windows error. After a failure the output keeps what was written.
  int Run(uint32_t flags, uint64_t* outTotal, const char* inName, const char* outName);

  // CRC-32 of the uncompressed bytes of the last run (kSysComprFileCrc).
  uint32_t Crc() const { return crc_; }

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override;
  int WriteOutput(const uint8_t* bytes, uint32_t count, int final) override;

 private:
  int Go(uint32_t flags, uint64_t inputSize, uint64_t* outTotal);

  tSysHandle inFile_ = kSysNullHandle;
  tSysHandle outFile_ = kSysNullHandle;
  SysFileReadAhead* reader_ = nullptr;
  uint64_t remaining_ = 0;
  uint32_t crc_ = 0;
  bool crcOn_ = false;
  bool readAhead_ = false;
};

// A chunk of a memory buffer: an 8192-byte block and how much of it holds
// data. Byte p of a buffer lives in chunk p >> 13 at offset p & 0x1FFF.
class cSysComprBufElm : public cDynArrElm {
 public:
  static constexpr uint32_t kSize = 8192;
  cSysComprBufElm();   // data is null when memory ran out
  ~cSysComprBufElm() override;
  uint8_t* data;
  uint32_t filled = 0;
};

// A growable memory buffer of chunks with a read/write position.
class cSysComprBufData : public cDynArr {
 public:
  // n bytes at the position, creating missing chunks and raising the size
  // to the position -> n, or -12 when memory runs out (what fit is kept).
  int Write(const void* p, uint32_t n);
  // Up to n bytes from the position -> the count (0 at the end).
  uint32_t Read(void* p, uint32_t n);
  // 0, or -1 (nothing changed) when p lies beyond the size.
  int SetPos(uint64_t p);
  void Clear();   // empty, position 0
  uint64_t Pos() const { return position_; }
  uint64_t Size() const { return size_; }

 private:
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

// Memory to memory: plain <-> compressed.
class cSysComprBuffer : public cSysCompr {
 public:
  // Compresses the whole plain buffer (read from its start) into the
  // emptied compressed buffer; on success empties the plain buffer, on
  // failure the compressed one. -1 for an empty plain buffer. The result is
  // left at position 0 for reading.
  int Compress(int level);
  // The mirror image: compressed -> plain.
  int Decompress();

  cSysComprBufData plain;
  cSysComprBufData compressed;

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override;
  int WriteOutput(const uint8_t* bytes, uint32_t count, int final) override;

 private:
  cSysComprBufData* from_ = nullptr;
  cSysComprBufData* to_ = nullptr;
};
