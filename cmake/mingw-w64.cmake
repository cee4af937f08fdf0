# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The toolkit prefix (expat, wxWidgets) built by scripts/build-windows.
set(ORVAND_MINGW_PREFIX "" CACHE PATH "Prefix holding the cross-built toolkit")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVAND_MINGW_PREFIX)
# zlib, static, in a prefix of its own (also built by scripts/build-windows).
set(ORVAND_MINGW_ZLIB_PREFIX "" CACHE PATH "Prefix holding the cross-built zlib")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVAND_MINGW_ZLIB_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ORVAND_MINGW_PREFIX} ${ORVAND_MINGW_ZLIB_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(ORVAND_MINGW_PREFIX)
  set(wxWidgets_CONFIG_EXECUTABLE ${ORVAND_MINGW_PREFIX}/bin/wx-config)
endif()
# One self-contained executable: no libstdc++/libgcc/winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
