// The single file's end: the end record and the trailer as the launcher
// reads them, on made-up bytes, and the checksum it compares.
#include "archive.h"

#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Stores the low `count` bytes of `value`, least significant first: 10000 (0x2710) in four bytes
// becomes 10 27 00 00. Higher bits are dropped silently, so a value must fit the field it is
// written to.
void PutLittle(unsigned char *at, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

// An end record as the packager writes it: one disk, no comment.
std::vector<unsigned char> EndRecord(uint64_t entries, uint64_t size, uint64_t offset) {
  // The fields not written below keep their zeros: the two disk numbers at 4 and 6 and the comment
  // length at 20.
  std::vector<unsigned char> end(ARCHIVE_END_RECORD_SIZE, 0);
  memcpy(end.data(), "PK\5\6", 4);
  // The count is stored twice, for this disk and for the whole archive; the two must agree, and
  // one of the cases below changes only the first.
  PutLittle(&end[8], entries, 2);
  PutLittle(&end[10], entries, 2);
  PutLittle(&end[12], size, 4);
  PutLittle(&end[16], offset, 4);
  return end;
}

struct EndCase {
  const char *name;
  uint64_t fileSize;
  int change;  // which byte of the record to set, or -1
  unsigned char value;
  bool accepted;
};

// The End cases are instantiated without a name generator, so their tests are only numbered; this
// text is what tells one case from another in the output.
std::ostream &operator<<(std::ostream &os, const EndCase &c) { return os << c.name; }

class End : public ::testing::TestWithParam<EndCase> {};

// A directory of 500 bytes at 10,000: the file ends 522 bytes later.
TEST_P(End, IsReadOrRefused) {
  const EndCase &c = GetParam();
  std::vector<unsigned char> end = EndRecord(7, 500, 10000);
  // One byte is changed after the record is built, so each such case differs from the accepted one
  // in a single field.
  if (c.change >= 0) end[c.change] = c.value;
  ArchiveLayout layout{};
  int result = ReadArchiveEnd(c.fileSize, end.data(), &layout);
  // The layout is looked at only after success; nothing is expected of its contents on a refusal.
  EXPECT_EQ(result == 0, c.accepted);
  if (c.accepted) {
    EXPECT_EQ(layout.directoryOffset, 10000u);
    EXPECT_EQ(layout.directorySize, 500u);
  }
}

// 10522 is 10000 + 500 + 22, the only file size that agrees with the unchanged record. Byte 15 is
// the top of the directory size, so 0xFF there turns 500 into 0xFF0001F4. Forty bytes cannot hold
// the 22 of the end record and the 32 of a trailer.
INSTANTIATE_TEST_SUITE_P(
    Cases, End,
    ::testing::Values(EndCase{"as written", 10522, -1, 0, true},
                      EndCase{"one byte appended", 10523, -1, 0, false},
                      EndCase{"one byte cut", 10521, -1, 0, false},
                      EndCase{"no signature", 10522, 3, 7, false},
                      EndCase{"another disk", 10522, 4, 1, false},
                      EndCase{"entries on another disk", 10522, 8, 6, false},
                      EndCase{"a comment", 10522, 20, 4, false},
                      EndCase{"zip64 sizes", 10522, 15, 0xFF, false},
                      EndCase{"smaller than an end and a trailer", 40, -1, 0, false}));

// The sizes add up here (10 + 100 + 22 = 132), so the refusal has to come from the ten bytes
// before the directory, too few for a 32-byte trailer.
TEST(End, DirectoryAtTheStartLeavesNoRoomForTheTrailer) {
  std::vector<unsigned char> end = EndRecord(1, 100, 10);
  ArchiveLayout layout{};
  EXPECT_EQ(ReadArchiveEnd(132, end.data(), &layout), -1);
}

// The counterpart of EndRecord for the trailer: magic at 0, index size at 16 in eight bytes,
// checksum at 24 and format at 28 in four each.
std::vector<unsigned char> Trailer(uint64_t indexSize, uint32_t checksum, uint32_t format) {
  std::vector<unsigned char> trailer(ARCHIVE_TRAILER_SIZE, 0);
  memcpy(trailer.data(), ARCHIVE_TRAILER_MAGIC, sizeof ARCHIVE_TRAILER_MAGIC);
  PutLittle(&trailer[16], indexSize, 8);
  PutLittle(&trailer[24], checksum, 4);
  PutLittle(&trailer[28], format, 4);
  return trailer;
}

struct TrailerCase {
  const char *name;
  std::vector<unsigned char> trailer;
  bool accepted;
  // Compared only for accepted cases; refused ones carry a placeholder 0.
  uint64_t indexOffset;
};

std::ostream &operator<<(std::ostream &os, const TrailerCase &c) { return os << c.name; }

class TrailerRead : public ::testing::TestWithParam<TrailerCase> {};

// The directory at 10,000: the trailer at 9,968, the index just before it.
TEST_P(TrailerRead, IsReadOrRefused) {
  const TrailerCase &c = GetParam();
  ArchiveLayout layout{};
  // ReadArchiveTrailer takes the directory's offset from the layout, where ReadArchiveEnd leaves
  // it, so the end record has to be read first; here the test fills it in by hand.
  layout.directoryOffset = 10000;
  int result = ReadArchiveTrailer(c.trailer.data(), &layout);
  EXPECT_EQ(result == 0, c.accepted);
  if (c.accepted) {
    EXPECT_EQ(layout.indexOffset, c.indexOffset);
    EXPECT_EQ(layout.indexSize, 9968u - c.indexOffset);
    EXPECT_EQ(layout.checksum, 0xCAFEF00Du);
  }
}

// Only the first byte differs from the accepted trailer, so nothing but the magic can cause the
// refusal.
std::vector<unsigned char> WrongMagic() {
  std::vector<unsigned char> trailer = Trailer(968, 0xCAFEF00Du, ARCHIVE_TRAILER_FORMAT);
  trailer[0] = 'P';
  return trailer;
}

// The index offset is 9968 less the index size: 968 gives 9000, and 9968 gives 0, the lowest
// offset possible. 9969 would start one byte before the file, where an unsigned subtraction would
// wrap to a huge offset instead of going negative.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrailerRead,
    ::testing::Values(TrailerCase{"as written", Trailer(968, 0xCAFEF00Du, ARCHIVE_TRAILER_FORMAT), true, 9000},
                      TrailerCase{"another magic", WrongMagic(), false, 0},
                      TrailerCase{"another format", Trailer(968, 0xCAFEF00Du, 2), false, 0},
                      TrailerCase{"an empty index", Trailer(0, 0xCAFEF00Du, ARCHIVE_TRAILER_FORMAT), false, 0},
                      TrailerCase{"an index from before the file",
                                  Trailer(9969, 0xCAFEF00Du, ARCHIVE_TRAILER_FORMAT), false, 0},
                      TrailerCase{"an index from the file's first byte",
                                  Trailer(9968, 0xCAFEF00Du, ARCHIVE_TRAILER_FORMAT), true, 0}));

TEST(End, Zip64MarkersAreRefused) {
  // Sizes that add up, marked as zip64's are: the record is not ours.
  std::vector<unsigned char> end = EndRecord(7, 0xFFFFFFFFu, 100);
  ArchiveLayout layout{};
  // The ull suffix keeps the sum in 64 bits; in 32 bits, 100 + 0xFFFFFFFF would wrap to 99 and the
  // record would be refused for its size rather than its marker.
  EXPECT_EQ(ReadArchiveEnd(100 + 0xFFFFFFFFull + ARCHIVE_END_RECORD_SIZE, end.data(), &layout), -1);
  end = EndRecord(0xFFFF, 500, 10000);
  EXPECT_EQ(ReadArchiveEnd(10522, end.data(), &layout), -1) << "zip64's count of entries";
  // One below the marker is still an ordinary count, and must be accepted.
  end = EndRecord(0xFFFE, 500, 10000);
  EXPECT_EQ(ReadArchiveEnd(10522, end.data(), &layout), 0);
}

// The CRC-32 one bit at a time, as the format defines it.
uint32_t BitwiseCrc32(const unsigned char *data, size_t size) {
  // Starting from all ones and inverting at the end makes the checksum of no bytes 0, as
  // ArchiveCrc32 is expected to give for size 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(Crc32, AgreesWithTheDefinitionAtEveryLength) {
  std::vector<unsigned char> data(300);
  uint32_t seed = 12345;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The byte comes
  // from bits 16 to 23 because the low bits of such a generator repeat after short periods.
  for (auto &byte : data) byte = (unsigned char)((seed = seed * 1103515245u + 12345u) >> 16);
  for (size_t size = 0; size <= data.size(); ++size) {
    ASSERT_EQ(ArchiveCrc32(0, data.data(), size), BitwiseCrc32(data.data(), size)) << "length " << size;
  }
}

// Long runs go sixty-four bytes at a step where the processor multiplies
// without carries: every start alignment, lengths about each step's edges.
TEST(Crc32, AgreesWithTheDefinitionOnLongRunsAtEveryAlignment) {
  // Enough for the furthest read, 15 + 69000 bytes.
  std::vector<unsigned char> data(70000);
  uint32_t seed = 777;
  for (auto &byte : data) byte = (unsigned char)((seed = seed * 1103515245u + 12345u) >> 16);
  for (size_t start = 0; start < 16; ++start) {
    for (size_t size : {63, 64, 65, 79, 80, 127, 128, 129, 191, 192, 255, 256, 1000, 4096, 4111, 65536, 69000}) {
      ASSERT_EQ(ArchiveCrc32(0, data.data() + start, size), BitwiseCrc32(data.data() + start, size))
          << "start " << start << ", length " << size;
    }
  }
  // Continued from a value of its own, as each entry's is.
  uint32_t first = ArchiveCrc32(0, data.data(), 4099);
  // The first result is passed in as returned, with no inversion by the caller; 4099 + 60000 makes
  // the 64099 bytes checked in one go.
  EXPECT_EQ(ArchiveCrc32(first, data.data() + 4099, 60000), BitwiseCrc32(data.data(), 64099));
}

TEST(Crc32, IsTheZipFormats) {
  // The standard check value of CRC-32, and of nothing.
  EXPECT_EQ(ArchiveCrc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(ArchiveCrc32(0, "", 0), 0u);
}

TEST(Crc32, ContinuesAcrossPieces) {
  std::vector<unsigned char> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 31 + 7);
  uint32_t whole = ArchiveCrc32(0, data.data(), data.size());
  // Cuts at 0 and 1000 leave one piece empty, which must hand the running value back unchanged.
  for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    uint32_t pieces = ArchiveCrc32(ArchiveCrc32(0, data.data(), cut), data.data() + cut, data.size() - cut);
    EXPECT_EQ(pieces, whole) << "cut at " << cut;
  }
  // A CRC detects every single-bit change, so this inequality cannot fail by chance.
  data[123] ^= 1;
  EXPECT_NE(ArchiveCrc32(0, data.data(), data.size()), whole);
}

// Central directory headers: the name, and an extra field and a comment that
// the walk must step over, whatever bytes they hold.
struct Entry {
  std::string name, extra, comment;
};

std::vector<unsigned char> Directory(const std::vector<Entry> &entries) {
  std::vector<unsigned char> bytes;
  for (const Entry &e : entries) {
    // 46 bytes is the fixed part of a header. Only the signature and the three lengths are filled
    // in; the lengths are what lead from one header to the next.
    std::vector<unsigned char> header(46, 0);
    memcpy(header.data(), "PK\1\2", 4);
    PutLittle(&header[28], e.name.size(), 2);
    PutLittle(&header[30], e.extra.size(), 2);
    PutLittle(&header[32], e.comment.size(), 2);
    bytes.insert(bytes.end(), header.begin(), header.end());
    for (const std::string *part : {&e.name, &e.extra, &e.comment}) bytes.insert(bytes.end(), part->begin(), part->end());
  }
  return bytes;
}

struct NamesCase {
  const char *name;
  std::vector<Entry> entries;
  size_t cut;  // bytes taken off the directory's end
  // 1 when an entry of the name is found, 0 when none is, -1 when the directory ends inside an
  // entry.
  int expected;
};

std::ostream &operator<<(std::ostream &os, const NamesCase &c) { return os << c.name; }

class Names : public ::testing::TestWithParam<NamesCase> {};

TEST_P(Names, AnEntryOfTheNameIsFound) {
  const NamesCase &c = GetParam();
  std::vector<unsigned char> directory = Directory(c.entries);
  // A larger cut would wrap the unsigned subtraction below and send the walk far past the buffer.
  ASSERT_LE(c.cut, directory.size());
  EXPECT_EQ(ArchiveDirectoryNames(directory.data(), directory.size() - c.cut, "__startup__"), c.expected);
}

// Each entry of CutInAHeader takes 46 + 6 = 52 bytes, so 104 less 60 leaves 44, short of even one
// header. CutInAComment has 46 + 6 + 9 = 61 and keeps 58, so its header is whole but its comment
// runs past the end. These names become test names, hence no spaces.
INSTANTIATE_TEST_SUITE_P(
    Archive, Names,
    ::testing::Values(NamesCase{"Compiled", {{"os.pyc", "", ""}, {"__startup__.pyc", "", ""}}, 0, 1},
                      NamesCase{"Source", {{"__startup__.py", "", ""}}, 0, 1},
                      NamesCase{"Package", {{"a/b.pyc", "", ""}, {"__startup__/__init__.pyc", "", ""}}, 0, 1},
                      NamesCase{"NoneAtTheTop", {{"pkg/__startup__.pyc", "", ""}, {"__startup_index__.pyc", "", ""}}, 0, 0},
                      NamesCase{"OnlyInExtraAndComment",
                                {{"os.pyc", "__startup__.pyc", "__startup__.pyc"}, {"re.pyc", "", ""}}, 0, 0},
                      NamesCase{"Empty", {}, 0, 0},
                      NamesCase{"CutInAHeader", {{"os.pyc", "", ""}, {"re.pyc", "", ""}}, 60, -1},
                      NamesCase{"CutInAComment", {{"os.pyc", "", "a comment"}}, 3, -1}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
