# Run by ctest after every test that uses the tests' temporary folder: fails,
# naming them, when tests left files or folders there, and then empties it so
# the next run starts clean.
#   cmake -DDIR=<folder> -P check_test_tmpdir.cmake
file(GLOB left RELATIVE ${DIR} ${DIR}/* ${DIR}/.*)
list(FILTER left EXCLUDE REGEX "^\\.\\.?$")
# Qt makes its own runtime folder there (runtime-<user>) when XDG_RUNTIME_DIR
# is unset; it is Qt's to keep, not a test's leftover.
file(GLOB qt_runtime ${DIR}/runtime-*)
list(FILTER left EXCLUDE REGEX "^runtime-")
if(qt_runtime)
  file(REMOVE_RECURSE ${qt_runtime})
endif()
if(left)
  list(SORT left)
  list(JOIN left "\n  " names)
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  message(FATAL_ERROR "tests left these in their temporary folder ${DIR}:\n  ${names}")
endif()
message(STATUS "the tests' temporary folder ${DIR} is empty")
