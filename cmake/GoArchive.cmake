# add_go_archive(<target> DIR <module dir> OUTPUT <archive name> TAGS <tags>)
# Builds a Go package as a C archive (-buildmode=c-archive) and exposes it as an imported static
# library target. The Go toolchain on PATH is used as it is (GOTOOLCHAIN=local); modules come from
# the module cache, filled by scripts/setup.sh.
function(add_go_archive target)
  cmake_parse_arguments(GA "" "DIR;OUTPUT;TAGS" "" ${ARGN})
  find_program(GO_EXECUTABLE go REQUIRED)
  file(GLOB GA_SOURCES CONFIGURE_DEPENDS ${GA_DIR}/*.go ${GA_DIR}/*.h ${GA_DIR}/go.mod ${GA_DIR}/go.sum)
  list(FILTER GA_SOURCES EXCLUDE REGEX "_test\\.go$")
  set(GA_OUT ${CMAKE_CURRENT_BINARY_DIR}/${GA_OUTPUT})
  add_custom_command(
    OUTPUT ${GA_OUT}
    COMMAND ${CMAKE_COMMAND} -E env CGO_ENABLED=1 GOTOOLCHAIN=local
            ${GO_EXECUTABLE} build -buildmode=c-archive -trimpath -tags ${GA_TAGS} -o ${GA_OUT} .
    WORKING_DIRECTORY ${GA_DIR}
    DEPENDS ${GA_SOURCES}
    COMMENT "Building Go archive ${GA_OUTPUT}"
    VERBATIM)
  add_custom_target(${target}_build DEPENDS ${GA_OUT})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${GA_OUT})
  add_dependencies(${target} ${target}_build)
endfunction()
