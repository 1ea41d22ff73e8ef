# Warnings for the project's own code, source-relative file names in
# std::source_location, and the sanitizer switch.

set(KAVEX_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 pairs the sized operator delete of Asio's coroutine frames with the
  # wrong operator new and warns falsely.
  list(APPEND KAVEX_WARNINGS -Wno-mismatched-new-delete)
  # g++ 12 reports impossible overlaps in inlined std::string copies at -O3.
  list(APPEND KAVEX_WARNINGS -Wno-restrict)
  if(NOT KAVEX_SANITIZE STREQUAL "")
    # The sanitizers' instrumentation defeats g++'s flow analysis: it reports
    # moved-from std::optional members as maybe uninitialized.
    list(APPEND KAVEX_WARNINGS -Wno-maybe-uninitialized)
  endif()
  if(KAVEX_SANITIZE STREQUAL "thread")
    # std::atomic_thread_fence in Asio headers is not instrumented by TSan.
    list(APPEND KAVEX_WARNINGS -Wno-tsan)
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # create_volume has C linkage and a C++ signature on purpose: the host
  # resolves it with dlsym by its unmangled name.
  list(APPEND KAVEX_WARNINGS -Wno-return-type-c-linkage)
endif()

# Error locations (and debug information) name files relative to the source
# tree's root. A compiler launcher may hand the compiler paths relative to the
# build directory instead (ccache with a base_dir does), so that form is mapped
# as well. -ffile-prefix-map rather than -fmacro-prefix-map: ccache leaves the
# latter out of its hash and would hand back objects built with other maps.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
file(RELATIVE_PATH kavex_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" kavex_source_from_build "${kavex_source_from_build}")
if(NOT kavex_source_from_build STREQUAL "" AND NOT IS_ABSOLUTE "${kavex_source_from_build}")
  add_compile_options(-ffile-prefix-map=${kavex_source_from_build}/=)
endif()

if(KAVEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KAVEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KAVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVEX_SANITIZE must be '', 'address' or 'thread'")
endif()
