# Writes OUTPUT, a CommonJS module of the tags of src/core/tags.h (see
# numbers.cmake) for the JavaScript that requires them:
# cmake -DOUTPUT=... -DSCRATCH=<a file of the build> -P tags_module.cmake
# SCRATCH is written first, so that builds in several directories never
# write one file at once.
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/numbers.cmake")

set(lines "")
foreach(name IN LISTS VANTREL_TAG_NAMES)
  string(APPEND lines "  ${name}: ${VANTREL_TAG_${name}},\n")
endforeach()
file(WRITE "${SCRATCH}" "'use strict';
// Made by cmake/tags_module.cmake from src/core/tags.h; do not edit.
module.exports = Object.freeze({
  __proto__: null,
${lines}});
")
file(COPY_FILE "${SCRATCH}" "${OUTPUT}" ONLY_IF_DIFFERENT)
