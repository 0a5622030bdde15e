# Fails when libtq.so, stripped as the package build strips it, is larger
# than the budget that BUDGETS records for PRESET; prints both.
#   cmake -DLIB=libtq.so -DSTRIP=strip -DBUDGETS=size_budget.txt -DPRESET=name
#         -P check_size.cmake
file(STRINGS ${BUDGETS} lines REGEX "^[a-z0-9-]+[ \t]+[0-9]+")
set(budget "")
foreach(line ${lines})
  if(line MATCHES "^([a-z0-9-]+)[ \t]+([0-9]+)" AND CMAKE_MATCH_1 STREQUAL PRESET)
    set(budget ${CMAKE_MATCH_2})
  endif()
endforeach()
if(budget STREQUAL "")
  message(FATAL_ERROR "${BUDGETS} has no budget for ${PRESET}")
endif()
get_filename_component(name ${LIB} NAME)
set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name}.size-stripped)
execute_process(COMMAND ${STRIP} --strip-all -o ${copy} ${LIB} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${LIB}")
endif()
file(SIZE ${copy} stripped)
file(REMOVE ${copy})
if(stripped GREATER budget)
  message(FATAL_ERROR "libtq.so of ${PRESET} is ${stripped} bytes stripped, over its budget of "
                      "${budget} bytes (${BUDGETS}): make it smaller, or raise the budget "
                      "with a line saying why")
endif()
message(STATUS "libtq.so of ${PRESET}: ${stripped} of ${budget} bytes stripped")
