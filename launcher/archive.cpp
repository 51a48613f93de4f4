#include "archive.h"

#include <string.h>

const char ARCHIVE_TRAILER_MAGIC[16] = {'p', 'y', 'l', 'a', 'u', 'n', 'c', 'h',
                                        'e', 'r', '-', 'i', 'n', 'd', 'e', 'x'};

static uint64_t Little(const unsigned char *bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

int ReadArchiveEnd(uint64_t fileSize, const unsigned char *end, ArchiveLayout *layout) {
  static const unsigned char signature[4] = {'P', 'K', 5, 6};
  if (fileSize < ARCHIVE_END_RECORD_SIZE + ARCHIVE_TRAILER_SIZE) return -1;
  if (memcmp(end, signature, 4) != 0) return -1;
  // One disk, all entries on it, no comment: what the packager writes. A
  // zip64 archive marks its sizes 0xFFFFFFFF and is not one of ours.
  if (Little(end + 4, 2) != 0 || Little(end + 6, 2) != 0) return -1;
  if (Little(end + 8, 2) != Little(end + 10, 2) || Little(end + 20, 2) != 0) return -1;
  uint64_t size = Little(end + 12, 4);
  uint64_t offset = Little(end + 16, 4);
  if (Little(end + 10, 2) == 0xFFFF || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) return -1;
  // The directory ends where the end record starts: nothing appended, nothing cut.
  if (offset + size + ARCHIVE_END_RECORD_SIZE != fileSize) return -1;
  if (offset < ARCHIVE_TRAILER_SIZE) return -1;
  layout->directoryOffset = offset;
  layout->directorySize = size;
  return 0;
}

int ReadArchiveTrailer(const unsigned char *trailer, ArchiveLayout *layout) {
  if (memcmp(trailer, ARCHIVE_TRAILER_MAGIC, sizeof ARCHIVE_TRAILER_MAGIC) != 0) return -1;
  if (Little(trailer + 28, 4) != ARCHIVE_TRAILER_FORMAT) return -1;
  uint64_t size = Little(trailer + 16, 8);
  uint64_t before = layout->directoryOffset - ARCHIVE_TRAILER_SIZE;
  if (size == 0 || size > before) return -1;
  layout->indexSize = size;
  layout->indexOffset = before - size;
  layout->checksum = (uint32_t)Little(trailer + 24, 4);
  return 0;
}

int ArchiveDirectoryNames(const unsigned char *directory, uint64_t size, const char *prefix) {
  static const unsigned char signature[4] = {'P', 'K', 1, 2};
  enum { HEADER = 46 };
  size_t wanted = strlen(prefix);
  uint64_t at = 0;
  while (at < size) {
    if (size - at < HEADER || memcmp(directory + at, signature, 4) != 0) return -1;
    uint64_t name = Little(directory + at + 28, 2);
    uint64_t rest = name + Little(directory + at + 30, 2) + Little(directory + at + 32, 2);
    if (size - at - HEADER < rest) return -1;
    if (name >= wanted && memcmp(directory + at + HEADER, prefix, wanted) == 0) return 1;
    at += HEADER + rest;
  }
  return 0;
}

// A byte at a time through one table, of the raw register (no inversions):
// what folding leaves over (under 16 bytes), and all of it where the
// processor cannot fold. There it saves 24.4% of a hello single file's
// instructions against a bit at a time (34.77 M -> 26.28 M, Debian 3.11).
struct CrcTable {
  uint32_t entries[256];
};

// Made by the compiler: a table made at the first call would need the C++
// runtime's guard, and libstdc++ loaded at every start (1.6 M instructions).
static constexpr CrcTable MakeCrcTable() {
  CrcTable table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.entries[n] = c;
  }
  return table;
}

static constexpr CrcTable CRC_TABLE = MakeCrcTable();

static uint32_t TableCrc(uint32_t c, const unsigned char *p, size_t size) {
  while (size--) c = CRC_TABLE.entries[(c ^ *p++) & 0xFFu] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FOLDING 1

// Carry-less multiplication folds 64 bytes at a step into four 128-bit
// remainders of the polynomial, then one, then reduces it to 32 bits
// (Barrett): well under an instruction per byte, where the table takes
// several, so that checking what a single file loads costs little beside
// copying it. It saves 4.1% of a hello single file's instructions against
// the table (26.28 M -> 25.21 M, Debian 3.11), 27.5% against a bit at a
// time; the larger the file, the more (a numpy single file's checksum took
// 90.3 M with tables of eight bytes at a step, 13.7 M folded). The constants
// are powers of x modulo the zip polynomial, bit-reflected: x^(4*128+32), x^(4*128-32) for the four-way
// fold, x^(128+32), x^(128-32) for the one-way fold, x^64 for the last 64
// bits, then the polynomial and its Barrett quotient. `size` is a multiple
// of 16, at least 64.
__attribute__((target("pclmul,sse2"))) static uint32_t FoldedCrc(uint32_t c, const unsigned char *p, size_t size) {
  const __m128i fourWay = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i oneWay = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  const __m128i last64 = _mm_set_epi64x(0, 0x163cd6124LL);
  const __m128i polynomial = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x0 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)p), _mm_cvtsi32_si128((int)c));
  __m128i x1 = _mm_loadu_si128((const __m128i *)(p + 16));
  __m128i x2 = _mm_loadu_si128((const __m128i *)(p + 32));
  __m128i x3 = _mm_loadu_si128((const __m128i *)(p + 48));
  p += 64;
  size -= 64;
  while (size >= 64) {
    __m128i t0 = _mm_clmulepi64_si128(x0, fourWay, 0x00), t1 = _mm_clmulepi64_si128(x1, fourWay, 0x00);
    __m128i t2 = _mm_clmulepi64_si128(x2, fourWay, 0x00), t3 = _mm_clmulepi64_si128(x3, fourWay, 0x00);
    x0 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x0, fourWay, 0x11), t0), _mm_loadu_si128((const __m128i *)p));
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, fourWay, 0x11), t1),
                       _mm_loadu_si128((const __m128i *)(p + 16)));
    x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, fourWay, 0x11), t2),
                       _mm_loadu_si128((const __m128i *)(p + 32)));
    x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, fourWay, 0x11), t3),
                       _mm_loadu_si128((const __m128i *)(p + 48)));
    p += 64;
    size -= 64;
  }
  __m128i x = x0;
  const __m128i rest[3] = {x1, x2, x3};
  for (int i = 0; i < 3; ++i) {
    x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, oneWay, 0x00), _mm_clmulepi64_si128(x, oneWay, 0x11)),
                      rest[i]);
  }
  while (size >= 16) {
    x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, oneWay, 0x00), _mm_clmulepi64_si128(x, oneWay, 0x11)),
                      _mm_loadu_si128((const __m128i *)p));
    p += 16;
    size -= 16;
  }
  // 128 bits to 64, then to 32 and the Barrett reduction.
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, oneWay, 0x10), _mm_srli_si128(x, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), last64, 0x00), _mm_srli_si128(x, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), polynomial, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), polynomial, 0x00);
  return (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(t, x), 4));
}
#endif

uint32_t ArchiveCrc32(uint32_t crc, const void *data, size_t size) {
  const unsigned char *p = (const unsigned char *)data;
  uint32_t c = ~crc;
#ifdef FOLDING
  static int folds = -1;
  if (folds < 0) folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  if (folds && size >= 64) {
    size_t whole = size & ~(size_t)15;
    c = FoldedCrc(c, p, whole);
    p += whole;
    size -= whole;
  }
#endif
  return ~TableCrc(c, p, size);
}
