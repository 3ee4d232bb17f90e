# qiv_add_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>])
# A GoogleTest binary whose cases are registered one by one with CTest, so
# `ctest -j` runs them in parallel. Every case must use its own temporary
# folder, socket paths and ports.
function(qiv_add_test name)
  if(NOT QIV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# qiv_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>])
# A libFuzzer target, built only in the fuzz build (clang, QIV_FUZZ=ON).
# Targets are listed in <build>/fuzzers.txt for .ci/run.
function(qiv_add_fuzzer name)
  if(NOT QIV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY QIV_FUZZERS ${name})
endfunction()

# qiv_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
function(qiv_add_bench name)
  if(NOT QIV_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qiv_module_wanted_impl(<out> <folder>): whether QIV_MODULES asks for this folder, for a
# folder inside it, or for a folder that contains it (empty list: everything).
function(qiv_module_wanted_impl out dir)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT QIV_MODULES)
    return()
  endif()
  foreach(m IN LISTS QIV_MODULES)
    if(m STREQUAL dir)
      return()
    endif()
    string(FIND "${m}/" "${dir}/" pos1)
    string(FIND "${dir}/" "${m}/" pos2)
    if(pos1 EQUAL 0 OR pos2 EQUAL 0)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# qiv_add_areas(<umbrella> <folder> <area>...): a module made of areas. Each
# area folder defines the static library <umbrella>_<area>, which publishes
# its own folder (headers included as "<area>/<file>.h"); <umbrella> is an
# interface target that stands for all configured areas.
function(qiv_add_areas umbrella folder)
  add_library(${umbrella} INTERFACE)
  foreach(area IN LISTS ARGN)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/${area}/CMakeLists.txt)
      qiv_module_wanted_impl(wanted ${folder}/${area})
      if(wanted)
        add_subdirectory(${area})
        target_link_libraries(${umbrella} INTERFACE ${umbrella}_${area})
      endif()
    endif()
  endforeach()
endfunction()

# qiv_public_headers(<target> <name> [PATH <file or folder>]): a library's
# headers are included as "<name>/<file>.h" by its own sources and by every
# target that links it, and nothing else of the tree comes with them. The
# include folder the target publishes, <build>/include/<target>, holds only
# links: <name> to PATH (default: the current source folder). Called again
# with other names, it adds links to the same folder (a library whose
# headers are single files: PATH names the file and <name> the path it is
# included by, "smartptr.h" or "engine/log.h").
# A library never publishes the repository root or a folder above its own, so
# a source reaches another library's headers only by linking that library.
function(qiv_public_headers target name)
  cmake_parse_arguments(H "" "PATH" "" ${ARGN})
  if(NOT H_PATH)
    set(H_PATH ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(link ${root}/${name})
  # Each folder between the include folder and the link must be a real folder
  # of the build: a link an earlier configuration made there (a library that
  # published a whole folder before it published single files) is removed, or
  # the new link would be written through it into the source tree.
  set(dir ${root})
  get_filename_component(link_parent ${name} DIRECTORY)
  if(link_parent)
    string(REPLACE "/" ";" parts ${link_parent})
    foreach(part IN LISTS parts)
      set(dir ${dir}/${part})
      if(IS_SYMLINK ${dir})
        file(REMOVE ${dir})
      endif()
    endforeach()
  endif()
  file(MAKE_DIRECTORY ${dir})
  # A link already right is left alone: configuring again (the cycle check
  # does) never takes a header away from a compiler running meanwhile.
  set(current "")
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
  elseif(IS_DIRECTORY ${link})
    # A folder of single-file links an earlier configuration made (the
    # library publishes its whole folder now): only links and folders of the
    # build are in it.
    file(REMOVE_RECURSE ${link})
  elseif(EXISTS ${link})
    message(FATAL_ERROR "${link} exists and is not a link: not replacing it")
  endif()
  if(NOT current STREQUAL H_PATH)
    file(REMOVE ${link})
    file(CREATE_LINK ${H_PATH} ${link} SYMBOLIC)
  endif()
  set_property(GLOBAL APPEND PROPERTY QIV_PUBLISHED_LINKS ${link})
  get_property(prune_deferred GLOBAL PROPERTY QIV_PUBLISHED_PRUNE_DEFERRED)
  if(NOT prune_deferred)
    set_property(GLOBAL PROPERTY QIV_PUBLISHED_PRUNE_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qiv_prune_published_links)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# At the end of a configure run: links of <build>/include that no library
# published this time (a library renamed or one that stopped publishing a
# name) are removed, so they reach no source.
function(qiv_prune_published_links)
  get_property(links GLOBAL PROPERTY QIV_PUBLISHED_LINKS)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${PROJECT_BINARY_DIR}/include/*)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${entry} AND NOT entry IN_LIST links)
      file(REMOVE ${entry})
    endif()
  endforeach()
endfunction()

# qiv_use_fast_malloc(<program>): the program allocates with mimalloc (Debian's
# libmimalloc-dev), which replaces malloc and free for the whole process, the
# emulator's library included. Without the package, or in a sanitizer or fuzzer
# build (their own allocators), the program keeps the C library's.
set(CMAKE_LINK_LIBRARY_USING_qiv_no_as_needed
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_qiv_no_as_needed_SUPPORTED TRUE)
function(qiv_use_fast_malloc name)
  if(QIV_SANITIZE OR QIV_FUZZ)
    return()
  endif()
  find_package(mimalloc QUIET)
  if(NOT TARGET mimalloc)
    message(STATUS "${name} keeps the C library's malloc: libmimalloc-dev is not installed")
    return()
  endif()
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:qiv_no_as_needed,mimalloc>")
endfunction()

# qiv_qivgen_fixtures(<target> SCRIPT <script.py> OUTPUT <folder> COMMENT <text>)
# Test data written at build time, never committed: runs <script.py> of the
# current source folder with the qivgen generator (tools/qivgen) on its path,
# giving it <folder>; runs again when the script or the generator changes.
# <target> stands for the filled folder (add_dependencies on it).
function(qiv_qivgen_fixtures target)
  cmake_parse_arguments(G "" "SCRIPT;OUTPUT;COMMENT" "" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(GLOB qivgen_sources ${PROJECT_SOURCE_DIR}/tools/qivgen/qivgen/*.py)
  add_custom_command(
    OUTPUT ${G_OUTPUT}/stamp
    # Each generation starts from an empty folder: no file of an earlier
    # generation lingers beside the new ones.
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${G_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${G_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
            PYTHONPATH=${PROJECT_SOURCE_DIR}/tools/qivgen
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${G_SCRIPT} ${G_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E touch ${G_OUTPUT}/stamp
    DEPENDS ${G_SCRIPT} ${qivgen_sources}
    COMMENT "${G_COMMENT}")
  add_custom_target(${target} DEPENDS ${G_OUTPUT}/stamp)
endfunction()

# qiv_link_statically(<program>): the program takes the emulator's and the XML
# library's static archives (Debian's libunicorn.a and libxerces-c.a, with ICU's
# libicuuc.a and libicudata.a) in place of their shared libraries, so their
# symbols are bound at link time and the forty-odd libraries the shared XML
# library drags in (curl, gnutls, krb5, ldap...) are never loaded: the start-up
# of a short-lived program is mostly the dynamic linker's otherwise. The XML
# library's network fetcher is replaced by one that fetches nothing (the
# programs read XML only from files and sockets of their own; see
# scanner/xml_local_only.cpp). Sanitizer and fuzzer builds keep the shared
# libraries, as do systems without the archives. The libraries choose by the
# program's QIV_LINK_STATIC property (qiv_static_or_shared).
set(qiv_static_archive_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
set(QIV_STATIC_LINK_POSSIBLE OFF)
if(NOT QIV_SANITIZE AND NOT QIV_TSAN AND NOT QIV_FUZZ AND CMAKE_LIBRARY_ARCHITECTURE)
  set(QIV_STATIC_LINK_POSSIBLE ON)
  foreach(a libunicorn.a libxerces-c.a libicuuc.a libicudata.a)
    if(NOT EXISTS ${qiv_static_archive_dir}/${a})
      set(QIV_STATIC_LINK_POSSIBLE OFF)
    endif()
  endforeach()
endif()
option(QIV_STATIC_LINK "Link the programs that ask for it with the static emulator and XML archives"
       ${QIV_STATIC_LINK_POSSIBLE})
if(QIV_STATIC_LINK AND NOT QIV_STATIC_LINK_POSSIBLE)
  message(STATUS "QIV_STATIC_LINK is off: a sanitizer build, or a static archive is missing")
  set(QIV_STATIC_LINK OFF)
endif()

# qiv_static_or_shared(<library> <shared target> <archive>... [LIBS <lib>...]):
# <library> links <shared target>, or the archives (and LIBS after them) in a
# program marked by qiv_link_statically.
function(qiv_static_or_shared library shared)
  cmake_parse_arguments(S "" "" "LIBS" ${ARGN})
  if(NOT QIV_STATIC_LINK)
    target_link_libraries(${library} PUBLIC ${shared})
    return()
  endif()
  set(static qiv_static_${library})
  add_library(${static} INTERFACE)
  foreach(a IN LISTS S_UNPARSED_ARGUMENTS)
    target_link_libraries(${static} INTERFACE ${qiv_static_archive_dir}/${a})
  endforeach()
  target_link_libraries(${static} INTERFACE ${S_LIBS})
  target_link_libraries(${library} PUBLIC
    "$<IF:$<BOOL:$<TARGET_PROPERTY:QIV_LINK_STATIC>>,${static},${shared}>")
  # The headers (and what compiles the library itself) stay the shared target's.
  get_target_property(includes ${shared} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${static} SYSTEM INTERFACE ${includes})
  endif()
endfunction()

# The relative relocations of the large program are also packed (RELR), where
# the linker and the C library know them: fewer pages written at start.
if(QIV_STATIC_LINK)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" QIV_HAVE_PACKED_RELOCS)
endif()
function(qiv_link_statically name)
  if(QIV_STATIC_LINK)
    set_target_properties(${name} PROPERTIES QIV_LINK_STATIC ON)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/scanner/xml_local_only.cpp)
    if(QIV_HAVE_PACKED_RELOCS)
      target_link_options(${name} PRIVATE "LINKER:-z,pack-relative-relocs")
    endif()
  endif()
endfunction()
