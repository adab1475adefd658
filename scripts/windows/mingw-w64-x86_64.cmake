# Cross-builds for 64-bit Windows with Debian's mingw-w64 (GCC, posix threads).
# The GCC runtimes (libgcc, libstdc++, winpthread) are linked in, so that what
# is built needs only system DLLs (and python311.dll for the module).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KELTRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELTRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELTRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KELTRA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KELTRA_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KELTRA_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers from the mingw sysroot and from the prefixes given in
# CMAKE_FIND_ROOT_PATH on the command line (the static OpenSSL and libcurl).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KELTRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()
