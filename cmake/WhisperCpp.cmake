# whisper.cpp, built from source as a subproject: the targets `whisper` (include/whisper.h) and
# the ggml libraries it links, all static, CPU only, threaded with OpenMP.
#
# The source tree is the Go module github.com/ggerganov/whisper.cpp (the Go module proxy serves
# whisper.cpp's release tags as its versions). cmake/whisper.cpp.sum pins the version and the
# module's hash, in go.sum's form; scripts/setup.sh downloads that version into Go's module cache
# (`go mod download`, checked against Go's checksum database) and fails when the hash differs. The
# build only reads the tree there (GOMODCACHE from `go env`), so it needs no network; the tree is
# read-only and every generated file goes to the build folder. -DWHISPER_CPP_DIR=<tree> takes
# another copy of the same version instead.
#
# tirvo_whisper_cpp(): adds the subproject (only its targets that something links are built) and
# sets WHISPER_CPP_SOURCE_DIR in the caller's scope to the tree used.
function(tirvo_whisper_cpp)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/whisper.cpp.sum pin LIMIT_COUNT 1)
  string(REPLACE " " ";" pin "${pin}")
  list(GET pin 0 module)
  list(GET pin 1 version)
  list(GET pin 2 sum)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                         ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/whisper.cpp.sum)

  set(WHISPER_CPP_DIR "" CACHE PATH "whisper.cpp's source tree (default: Go's module cache)")
  set(dir ${WHISPER_CPP_DIR})
  if(NOT dir)
    find_program(GO_EXECUTABLE go REQUIRED)
    execute_process(COMMAND ${GO_EXECUTABLE} env GOMODCACHE OUTPUT_VARIABLE modcache
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    # The module path has no capitals, so it is its own escaped form in the cache.
    set(dir ${modcache}/${module}@${version})
    set(ziphash ${modcache}/cache/download/${module}/@v/${version}.ziphash)
    if(NOT EXISTS ${dir}/include/whisper.h OR NOT EXISTS ${ziphash})
      message(FATAL_ERROR "whisper.cpp ${version} is not in Go's module cache (${dir}): "
                          "scripts/setup.sh downloads it")
    endif()
    file(STRINGS ${ziphash} have LIMIT_COUNT 1)
    if(NOT have STREQUAL sum)
      message(FATAL_ERROR "whisper.cpp ${version} in ${dir} has hash ${have}, "
                          "not the pinned ${sum} (cmake/whisper.cpp.sum): run scripts/setup.sh")
    endif()
  elseif(NOT EXISTS ${dir}/include/whisper.h)
    message(FATAL_ERROR "no whisper.cpp source tree in ${dir}")
  endif()
  set(WHISPER_CPP_SOURCE_DIR ${dir} PARENT_SCOPE)

  # Settings of the subproject, as normal variables of this function's scope (CMP0077 lets its
  # option() calls take them).
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(WHISPER_BUILD_IS_DEV OFF)  # a release tag
  set(BUILD_SHARED_LIBS OFF)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(GGML_ALL_WARNINGS OFF)
  set(GGML_CCACHE OFF)
  # whisper.cpp's threads through OpenMP (libgomp) rather than ggml's own spinning thread pool:
  # measured faster here and far less hurt when other processes compete for the cores.
  set(GGML_OPENMP ON)
  set(GGML_OPENMP_FETCH OFF)
  # CPU only: the machines this runs on have no GPU runtime to rely on.
  set(GGML_CUDA OFF)
  set(GGML_HIP OFF)
  set(GGML_VULKAN OFF)
  set(GGML_OPENCL OFF)
  set(GGML_SYCL OFF)
  set(GGML_BLAS OFF)
  # The sanitizer builds (scripts/sanitize.sh, scripts/fuzz.sh) instrument the project's own code;
  # whisper.cpp is built as it ships, as a library linked into them. It is optimised as in its
  # own Release build whatever the project's build type: at -O2 (RelWithDebInfo) gcc leaves
  # ggml's loops scalar and a transcription takes about 1.5 times as long.
  foreach(lang C CXX)
    string(REGEX REPLACE "-fsanitize[^ ]*|-fno-sanitize[^ ]*" "" CMAKE_${lang}_FLAGS
                         "${CMAKE_${lang}_FLAGS}")
    foreach(config DEBUG RELWITHDEBINFO MINSIZEREL)
      set(CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_RELEASE}")
    endforeach()
  endforeach()

  # The project's warning options are for its own code: the subproject starts without them.
  get_directory_property(options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()
