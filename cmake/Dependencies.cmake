# Every outside library the code base calls, found once here.

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)

# SHA-256 only: libcrypto's digest uses the processor's SHA instructions.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

# xdelta3's decoder is not packaged as a library: it is compiled from Debian's
# source package as one C translation unit, decoder only.
set(ZUV_XDELTA3_SOURCE "${ZUV_DEPS_PREFIX}/src/xdelta3" CACHE PATH "Unpacked xdelta3 source package")
if(NOT EXISTS "${ZUV_XDELTA3_SOURCE}/xdelta3.c")
  message(FATAL_ERROR "xdelta3 source not found in ${ZUV_XDELTA3_SOURCE}; run scripts/install-deps")
endif()
include(CheckTypeSize)
check_type_size("size_t" ZUV_SIZEOF_SIZE_T)
check_type_size("unsigned long" ZUV_SIZEOF_UNSIGNED_LONG)
check_type_size("unsigned long long" ZUV_SIZEOF_UNSIGNED_LONG_LONG)

# Seen by every includer of xdelta3.h: XD3_DEBUG changes the stream's layout.
set(ZUV_XDELTA3_DEFINITIONS
  XD3_USE_LARGEFILE64=1 XD3_DEBUG=0
  SIZEOF_SIZE_T=${ZUV_SIZEOF_SIZE_T}
  SIZEOF_UNSIGNED_LONG=${ZUV_SIZEOF_UNSIGNED_LONG}
  SIZEOF_UNSIGNED_LONG_LONG=${ZUV_SIZEOF_UNSIGNED_LONG_LONG})

# xdelta3 builds with its own flags: its warnings are not ours to fix, and one
# benign UBSan report on an LZMA failure path must not abort the process.
function(zuv_add_xdelta3 target encoder)
  add_library(${target} OBJECT "${ZUV_XDELTA3_SOURCE}/xdelta3.c")
  target_include_directories(${target} SYSTEM PUBLIC "${ZUV_XDELTA3_SOURCE}")
  target_compile_definitions(${target}
    PUBLIC ${ZUV_XDELTA3_DEFINITIONS}
    PRIVATE XD3_ENCODER=${encoder} XD3_MAIN=0 REGRESSION_TEST=0
            SECONDARY_DJW=1 SECONDARY_LZMA=1 SECONDARY_FGK=0
            lzma_stream_decoder=zuv_mods_lzma_stream_decoder)
  target_compile_options(${target} PRIVATE -w)
  if(ZUV_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize-recover=all)
  endif()
  target_link_libraries(${target} PUBLIC PkgConfig::LZMA)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
zuv_add_xdelta3(zuv_xdelta3_decoder 0)

# SDL3 is built static by scripts/install-deps into its own prefix; the input
# host is its only user.
if(ZUV_INPUT_HOST)
  find_package(SDL3 3.2 CONFIG REQUIRED COMPONENTS SDL3-static
    HINTS "${ZUV_DEPS_PREFIX}/sdl3")
endif()
