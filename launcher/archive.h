// The single file's archive, as the launcher finds it: pure arithmetic on
// bytes already read, so that every build can check it on made-up files.
//
// The file is the launcher, then a zip archive whose offsets count from the
// file's first byte, laid out as
//   [launcher] [entries] [index] [trailer] [central directory] [end record]
// The end record is the file's last 22 bytes (no comment); the trailer, just
// before the central directory, names the index that precedes it and the
// checksum of the index and the central directory together.
#ifndef LAUNCHER_ARCHIVE_H
#define LAUNCHER_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

enum {
  ARCHIVE_END_RECORD_SIZE = 22,
  ARCHIVE_TRAILER_SIZE = 32,
};

// The trailer's first 16 bytes; then the index's size (8 bytes) and the
// checksum (4 bytes), little-endian, and the format's number (4 bytes).
extern const char ARCHIVE_TRAILER_MAGIC[16];
enum { ARCHIVE_TRAILER_FORMAT = 1 };

struct ArchiveLayout {
  uint64_t directoryOffset;  // the central directory, from the file's start
  uint64_t directorySize;
  uint64_t indexOffset;
  uint64_t indexSize;
  uint32_t checksum;  // CRC-32 of the index followed by the central directory
};

// From the file's size and its last 22 bytes: where the central directory
// lies and where the trailer is. 0, or -1 when the end is no end record of
// this file (truncated, appended to, a comment, a zip64 archive).
int ReadArchiveEnd(uint64_t fileSize, const unsigned char *end, ArchiveLayout *layout);

// From the trailer's 32 bytes: the index's place and the checksum. 0, or -1
// when they are no trailer, or name an index outside the file.
int ReadArchiveTrailer(const unsigned char *trailer, ArchiveLayout *layout);

// Whether a central directory of `size` bytes names an entry whose name
// starts with `prefix`: 1, 0, or -1 when the bytes are no walkable directory.
int ArchiveDirectoryNames(const unsigned char *directory, uint64_t size, const char *prefix);

// The zip format's CRC-32, continued from `crc` (0 to start).
uint32_t ArchiveCrc32(uint32_t crc, const void *data, size_t size);

#endif
