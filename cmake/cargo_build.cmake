# Builds the shielded bridge with cargo, or leaves it alone when nothing it
# is built from changed since cargo last ran for this build folder: the same
# files under rust/ (target folders aside) with the same modification times,
# the same cargo and flags, and both libraries still the very files that run
# left (modification time and size). A build of another checkout into the
# shared target folder replaces the libraries and so makes cargo run again;
# any doubt runs cargo, which decides as it always does.
#
# cmake -DCARGO=... -DRUST_DIR=... -DTARGET_DIR=... -DSTAMP=... -DLIB=... -DTESTKIT_LIB=... -P cargo_build.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var CARGO RUST_DIR TARGET_DIR STAMP LIB TESTKIT_LIB)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "cargo_build.cmake: ${var} is not set")
  endif()
endforeach()

# The files and folders cargo reads under rust/, each file with its
# modification time, and the cargo and flags it runs with, as one digest.
function(sources_state out)
  set(entries "${CARGO}|$ENV{RUSTFLAGS}|$ENV{CARGO_ENCODED_RUSTFLAGS}|$ENV{RUSTC}|${TARGET_DIR}")
  # The workspace's top level, its members and their files; a target
  # folder at either level is cargo's output, not its input.
  file(GLOB top LIST_DIRECTORIES true RELATIVE "${RUST_DIR}" "${RUST_DIR}/*")
  set(paths "${RUST_DIR}")
  foreach(name IN LISTS top)
    if(name STREQUAL "target")
      continue()
    endif()
    list(APPEND paths "${RUST_DIR}/${name}")
    if(IS_DIRECTORY "${RUST_DIR}/${name}")
      file(GLOB_RECURSE inner LIST_DIRECTORIES true RELATIVE "${RUST_DIR}/${name}" "${RUST_DIR}/${name}/*")
      list(FILTER inner EXCLUDE REGEX "^target(/|$)")
      list(TRANSFORM inner PREPEND "${RUST_DIR}/${name}/")
      list(APPEND paths ${inner})
    endif()
  endforeach()
  list(SORT paths)
  # A folder counts by its name (what it holds is listed), so that cargo's
  # own output folders do not count.
  foreach(p IN LISTS paths)
    if(IS_DIRECTORY "${p}")
      string(APPEND entries "\n${p}/")
    else()
      file(TIMESTAMP "${p}" t "%s.%f" UTC)
      string(APPEND entries "\n${p}|${t}")
    endif()
  endforeach()
  string(SHA256 digest "${entries}")
  set(${out} "${digest}" PARENT_SCOPE)
endfunction()

function(libraries_state out)
  set(entries "")
  foreach(lib IN ITEMS "${LIB}" "${TESTKIT_LIB}")
    if(NOT EXISTS "${lib}")
      set(${out} "missing" PARENT_SCOPE)
      return()
    endif()
    file(TIMESTAMP "${lib}" t "%s.%f" UTC)
    file(SIZE "${lib}" size)
    string(APPEND entries "${lib}|${t}|${size}\n")
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

sources_state(sources)
libraries_state(libraries)
if(NOT libraries STREQUAL "missing" AND EXISTS "${STAMP}")
  file(READ "${STAMP}" recorded)
  if(recorded STREQUAL "${sources}\n${libraries}")
    return()
  endif()
endif()

# Measured before cargo runs: a file changed while it runs makes the next
# build run it again.
file(REMOVE "${STAMP}")
set(ENV{CARGO_TARGET_DIR} "${TARGET_DIR}")
execute_process(
  COMMAND "${CARGO}" build --release --locked --workspace --manifest-path "${RUST_DIR}/Cargo.toml"
  WORKING_DIRECTORY "${RUST_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cargo build of the shielded bridge failed (${status})")
endif()
libraries_state(libraries)
if(libraries STREQUAL "missing")
  message(FATAL_ERROR "cargo did not leave ${LIB} and ${TESTKIT_LIB}")
endif()
file(WRITE "${STAMP}" "${sources}\n${libraries}")
