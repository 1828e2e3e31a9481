# Run by ctest after every test that uses the tests' temporary folder: fails,
# naming them, when tests left files or folders there, and then empties it so
# the next run starts clean.
#   cmake -DDIR=<folder> -P check_test_tmpdir.cmake
file(GLOB left RELATIVE ${DIR} ${DIR}/* ${DIR}/.*)
list(FILTER left EXCLUDE REGEX "^\\.\\.?$")
if(left)
  list(SORT left)
  list(JOIN left "\n  " names)
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  message(FATAL_ERROR "tests left these in their temporary folder ${DIR}:\n  ${names}")
endif()
message(STATUS "the tests' temporary folder ${DIR} is empty")
