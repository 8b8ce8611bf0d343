# Fails when the program PROGRAM holds a text that matches PATTERN: the name
# of a variable through which a test build of it is tuned or made to fail.
# Only that build may read them.
file(STRINGS "${PROGRAM}" found REGEX "${PATTERN}")
if(found)
  message(FATAL_ERROR "${PROGRAM} reads test variables: ${found}")
endif()
