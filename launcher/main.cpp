// The entry point only hands over to the run sequence, as the OS calls it.
#include "launcher.h"

#if defined(__ELF__) && defined(PYLAUNCHER_VERSION)
#include <cstdint>

// What tells the packager that an executable is this project's launcher,
// and of which version (readelf -n shows it): an ELF note owned by
// "pylauncher", of type 1, whose text is the version. Never read at run time.
namespace {
constexpr char kNoteOwner[] = "pylauncher";
constexpr char kNoteVersion[] = PYLAUNCHER_VERSION;
struct LauncherNote {
  std::uint32_t owner_size, text_size, type;
  char owner[(sizeof(kNoteOwner) + 3) / 4 * 4];
  char text[(sizeof(kNoteVersion) + 3) / 4 * 4];
};
__attribute__((used, section(".note.pylauncher"), aligned(4))) const LauncherNote kLauncherNote = {
    sizeof(kNoteOwner), sizeof(kNoteVersion), 1, "pylauncher", PYLAUNCHER_VERSION};
}  // namespace
#endif

#ifdef _WIN32
int wmain(int argc, wchar_t **argv) { return RunLauncher(argc, argv); }
#else
int main(int argc, char **argv) { return RunLauncher(argc, argv); }
#endif
