# Cross build for 64-bit Windows with mingw-w64, run under Wine.
# The posix thread model is needed: the win32 one has no std::mutex, which GoogleTest uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BOOT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BOOT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BOOT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BOOT_MINGW_PREFIX}-windres)
set(CMAKE_AR ${BOOT_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${BOOT_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${BOOT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe each: no runtime DLLs to ship or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run through Wine; the wrapper keeps Wine's own chatter off the test's output.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh)
