// The entry point only hands over to the run sequence, as the OS calls it.
#include "launcher.h"

#if defined(__ELF__) && defined(PYLAUNCHER_VERSION) && defined(PYLAUNCHER_PYTHON)
#include <cstddef>
#include <cstdint>

// What tells the packager that an executable is this project's launcher,
// of which version, and for which Python (readelf -n shows them): ELF notes
// owned by "pylauncher", of type 1 with the version as text and of type 2
// with the Python version it embeds ("3.11"), which a launcher that carries
// the interpreter itself names in no libpython it loads. Never read at run
// time.
namespace {
constexpr char kNoteOwner[] = "pylauncher";
constexpr char kNoteVersion[] = PYLAUNCHER_VERSION;
constexpr char kNotePython[] = PYLAUNCHER_PYTHON;
template <std::size_t TextSize>
struct LauncherNote {
  std::uint32_t owner_size, text_size, type;
  char owner[(sizeof(kNoteOwner) + 3) / 4 * 4];
  char text[(TextSize + 3) / 4 * 4];
};
// Back to back, as the format has it: AddressSanitizer would pad each
// global with a red zone, and the notes after the first would no longer read.
#if defined(__clang__)
#define NOTE_ATTRIBUTES __attribute__((used, section(".note.pylauncher"), aligned(4), no_sanitize("address")))
#else
#define NOTE_ATTRIBUTES __attribute__((used, section(".note.pylauncher"), aligned(4)))
#endif
NOTE_ATTRIBUTES const LauncherNote<sizeof(kNoteVersion)> kLauncherNote = {
    sizeof(kNoteOwner), sizeof(kNoteVersion), 1, "pylauncher", PYLAUNCHER_VERSION};
NOTE_ATTRIBUTES const LauncherNote<sizeof(kNotePython)> kPythonNote = {
    sizeof(kNoteOwner), sizeof(kNotePython), 2, "pylauncher", PYLAUNCHER_PYTHON};
#ifdef PYLAUNCHER_LAYOUT
// Type 3, for a launcher of another layout than the folder: its name.
constexpr char kNoteLayout[] = PYLAUNCHER_LAYOUT;
NOTE_ATTRIBUTES const LauncherNote<sizeof(kNoteLayout)> kLayoutNote = {
    sizeof(kNoteOwner), sizeof(kNoteLayout), 3, "pylauncher", PYLAUNCHER_LAYOUT};
#endif
#ifdef PYLAUNCHER_CODEC
// Type 4, for a single file's launcher that decompresses entries: the
// codec's name, which the packager's --compress needs.
constexpr char kNoteCodec[] = PYLAUNCHER_CODEC;
NOTE_ATTRIBUTES const LauncherNote<sizeof(kNoteCodec)> kCodecNote = {
    sizeof(kNoteOwner), sizeof(kNoteCodec), 4, "pylauncher", PYLAUNCHER_CODEC};
#endif
}  // namespace
#endif

#ifdef _WIN32
int wmain(int argc, wchar_t **argv) { return RunLauncher(argc, argv); }
#else
int main(int argc, char **argv) { return RunLauncher(argc, argv); }
#endif
