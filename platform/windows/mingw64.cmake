# platform/windows/mingw64.cmake -- cross-compiling for 64-bit Windows with mingw-w64 (posix threads).
# Q_WINDOWS_PREFIX: the folder that holds the libraries built for Windows (OpenSSL, GoogleTest, ...).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(q_mingw_host x86_64-w64-mingw32)

# The posix-threads variant: std::mutex and std::thread need it.
set(CMAKE_C_COMPILER ${q_mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${q_mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${q_mingw_host}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${q_mingw_host})
if(Q_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${Q_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
