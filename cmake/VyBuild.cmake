# Shared build helpers for the suite.

set(VY_WARN -Wall -Wextra -Wshadow)
# g++ 12 at -O3 reports overlapping copies inside std::string's own
# operator+ and assign (a known false alarm of -Wrestrict).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VY_WARN -Wno-restrict)
endif()
if(VY_WERROR)
  list(APPEND VY_WARN -Werror)
endif()

if(VY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(PkgConfig REQUIRED)

# vy_target_defaults(<target>): warnings and the C++ level for our own code.
function(vy_target_defaults tgt)
  target_compile_options(${tgt} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VY_WARN}> $<$<COMPILE_LANGUAGE:C>:${VY_WARN}>)
endfunction()

# vy_add_library(<name> [SHARED|STATIC] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Public headers live in <module>/include.
function(vy_add_library name)
  cmake_parse_arguments(A "SHARED;STATIC" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  vy_target_defaults(${name})
endfunction()

# The folder every test takes as TMPDIR during a ctest run.
set(VY_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)

# vy_add_test_tmpdir_check(): the ctest fixture around the tests' temporary
# folder: made before the first test, and checked empty after the last.
function(vy_add_test_tmpdir_check)
  add_test(NAME vy_test_tmpdir_setup COMMAND ${CMAKE_COMMAND} -E make_directory ${VY_TEST_TMPDIR})
  set_tests_properties(vy_test_tmpdir_setup PROPERTIES FIXTURES_SETUP vy_test_tmpdir LABELS "unit")
  add_test(NAME vy_test_tmpdir_left_empty
    COMMAND ${CMAKE_COMMAND} -DDIR=${VY_TEST_TMPDIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_test_tmpdir.cmake)
  set_tests_properties(vy_test_tmpdir_left_empty PROPERTIES FIXTURES_CLEANUP vy_test_tmpdir LABELS "unit")
endfunction()

# vy_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# A GoogleTest program in build/bin; every test case becomes a ctest test.
function(vy_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} vy_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    VY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VY_BIN_DIR="${VY_BIN_DIR}"
    VY_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
  vy_target_defaults(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(labels unit ${A_LABELS})
  # Every test makes its temporary files in the tests' own folder, which a
  # check after the run finds empty (vy_add_test_tmpdir_check).
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${VY_BIN_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS)
  # List-valued properties do not survive gtest_discover_tests' PROPERTIES, so
  # they are applied by a script that runs after the discovered tests exist.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
  file(WRITE ${props_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" TIMEOUT ${A_TIMEOUT}\n"
    "    FIXTURES_REQUIRED vy_test_tmpdir\n"
    "    ENVIRONMENT_MODIFICATION \"TMPDIR=set:${VY_TEST_TMPDIR};TEST_TMPDIR=set:${VY_TEST_TMPDIR}\")\n")
  if(A_ENV)
    file(APPEND ${props_file}
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${A_ENV}\")\n")
  endif()
  file(APPEND ${props_file} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# vy_add_tool(<name> SOURCES ... [LIBS ...]): a developer tool or benchmark program.
function(vy_add_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  vy_target_defaults(${name})
endfunction()

# vy_add_subfolders(): add every direct subfolder that has a CMakeLists.txt
# (used by tests/, tools/ and bench/ so each module keeps its own folder).
function(vy_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()

# vy_module_in_build(<folder> <out>): TRUE when the module folder exists and
# this build takes it (VY_ONLY), also for modules added later in the order.
function(vy_module_in_build m out)
  set(r FALSE)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${m}/CMakeLists.txt AND (NOT VY_ONLY OR m IN_LIST VY_ONLY))
    set(r TRUE)
  endif()
  set(${out} ${r} PARENT_SCOPE)
endfunction()
