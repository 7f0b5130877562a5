# add_cargo_staticlib(<target> DIR <crate dir> LIB <library name> [LINK <native libs...>])
# Builds a Rust crate of crate-type "staticlib" with `cargo build --release --locked --offline` into
# <build dir>/cargo and exposes lib<name>.a as an imported static library target. LINK names the
# native libraries the archive needs (`cargo rustc --release -- --print native-static-libs`).
#
# The crates come from Cargo's cache, filled by scripts/setup.sh (`cargo fetch --locked`), so the
# build itself needs no network. Cargo is taken from PATH or ~/.cargo/bin (rustup's place).
# Build scripts of C/C++ crates read CMAKE_* variables from the environment as -D options for their
# own CMake runs, so none of those reaches cargo.
function(add_cargo_staticlib target)
  cmake_parse_arguments(CS "" "DIR;LIB" "LINK" ${ARGN})
  find_program(CARGO_EXECUTABLE cargo HINTS "$ENV{HOME}/.cargo/bin" REQUIRED)
  get_filename_component(cargo_bin_dir "${CARGO_EXECUTABLE}" DIRECTORY)
  file(GLOB_RECURSE CS_SOURCES CONFIGURE_DEPENDS ${CS_DIR}/src/*.rs)
  list(APPEND CS_SOURCES ${CS_DIR}/Cargo.toml ${CS_DIR}/Cargo.lock)
  set(target_dir ${CMAKE_BINARY_DIR}/cargo)
  set(out ${target_dir}/release/lib${CS_LIB}.a)
  add_custom_command(
    OUTPUT ${out}
    COMMAND sh -c "for v in $(env | sed -n 's/^\\(CMAKE_[A-Za-z0-9_]*\\)=.*/\\1/p'); do unset \"$v\"; done; PATH=\"$0:$PATH\" exec \"$@\""
            ${cargo_bin_dir} ${CARGO_EXECUTABLE} build --release --locked --offline
            --manifest-path ${CS_DIR}/Cargo.toml --target-dir ${target_dir}
    DEPENDS ${CS_SOURCES}
    COMMENT "Building Rust static library lib${CS_LIB}.a"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(${target}_build DEPENDS ${out})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${out}
                                             INTERFACE_LINK_LIBRARIES "${CS_LINK}")
  add_dependencies(${target} ${target}_build)
endfunction()
