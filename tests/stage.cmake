# The staged installation of the end-to-end tests, laid out afresh on every
# run so that nothing of an earlier one stays (an install over it would keep
# settings it takes for the operator's). The sanitizer build stages the
# plain build's installation (templates, settings) with its own program.
# Called with -DPEER=<build to install> -DSTAGE=<dir> [-DPROGRAM=<binary>].
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${PEER} --prefix ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing ${PEER} failed")
endif()
if(PROGRAM)
  file(COPY_FILE ${PROGRAM} ${STAGE}/bin/reruzavazad)
endif()
