# What a Windows launcher needs beyond the shared sources: the wide-character
# console entry, the shell's path functions, the manifest, and no runtime DLL
# but the system's and the interpreter's.
target_link_libraries(launcher_core PUBLIC shlwapi)
if(MSVC)
  # The linker merges this into the manifest it embeds.
  target_sources(launcher PRIVATE resources/launcher.manifest)
  set_property(TARGET launcher launcher_core pathlogic PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  # windres puts the manifest in as resource 1 of type RT_MANIFEST.
  target_sources(launcher PRIVATE resources/launcher.rc)
  # wmain as the entry, called by the runtime's wide-character start-up.
  target_link_options(launcher PRIVATE -municode)
  if(NOT LAUNCHER_FAKEPYTHON)
    # A real installation's pyconfig.h tells 64-bit Windows only to MSVC.
    target_compile_definitions(launcher_core PUBLIC MS_WIN64)
  endif()
endif()
if(LAUNCHER_FAKEPYTHON)
  # Named so that nobody takes it for a release.
  set_target_properties(launcher PROPERTIES OUTPUT_NAME launcher-testbuild)
endif()
