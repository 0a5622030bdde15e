# tq_program_path(<var> <target>) sets <var> to a path that runs the
# executable <target> on this machine when a test or a script executes it.
# Natively that is the target's own file; in a cross build it is a small
# script, generated beside the build, that starts the file under
# CMAKE_CROSSCOMPILING_EMULATOR, so a test program (itself emulated) can
# execute a cross-built tqd or tqctl although the kernel cannot run it.
function(tq_program_path var target)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "a cross build needs CMAKE_CROSSCOMPILING_EMULATOR to run ${target}")
  endif()
  set(cmd "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND cmd "'${word}' ")
  endforeach()
  set(script ${PROJECT_BINARY_DIR}/run/${target})
  set(${var} ${script} PARENT_SCOPE)
  get_property(done GLOBAL PROPERTY TQ_PROGRAM_PATH_${target})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY TQ_PROGRAM_PATH_${target} TRUE)
  file(GENERATE OUTPUT ${script}
    CONTENT "#!/bin/sh\nexec ${cmd}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endfunction()
