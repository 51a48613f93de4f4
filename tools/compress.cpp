// The packager's compressor for a compressed single file (--compress): one
// Zstandard frame of standard input on standard output, at the level given
// (1 to 22), its content size in the frame's header, where the launcher
// checks it. The packager runs the standard library only, which has no
// Zstandard before Python 3.14; this is built with the single file's
// launcher, against the same library the launcher decompresses with.
//   pylauncher-compress LEVEL < data > frame
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zstd.h>

static int Fail(const char *why) {
  fprintf(stderr, "pylauncher-compress: %s\n", why);
  return 1;
}

int main(int argc, char **argv) {
  char *end = nullptr;
  long level = argc == 2 ? strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || end == argv[1] || *end != '\0' || level < 1 || level > ZSTD_maxCLevel()) {
    return Fail("usage: pylauncher-compress LEVEL < data > frame (LEVEL 1 to 22)");
  }
  size_t size = 0, capacity = 1 << 20;
  char *data = (char *)malloc(capacity);
  for (;;) {
    if (data == nullptr) return Fail("out of memory");
    if (size == capacity) {
      capacity *= 2;
      data = (char *)realloc(data, capacity);
      continue;
    }
    ssize_t got = read(0, data + size, capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(strerror(errno));
    if (got == 0) break;
    size += (size_t)got;
  }
  size_t bound = ZSTD_compressBound(size);
  char *frame = (char *)malloc(bound);
  ZSTD_CCtx *context = ZSTD_createCCtx();
  if (frame == nullptr || context == nullptr) return Fail("out of memory");
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, (int)level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  // The zip record's CRC-32 checks what the frame gives; a checksum of its
  // own would be computed twice at each load.
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
  size_t made = ZSTD_compress2(context, frame, bound, data, size);
  if (ZSTD_isError(made)) return Fail(ZSTD_getErrorName(made));
  for (size_t done = 0; done < made;) {
    ssize_t put = write(1, frame + done, made - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Fail(strerror(errno));
    done += (size_t)put;
  }
  return 0;
}
