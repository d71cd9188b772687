# The staged installation of the sanitizer build: the plain build's
# installation (templates, settings) with the sanitized program.
# Called with -DPEER=<plain build> -DSTAGE=<dir> -DPROGRAM=<sanitized binary>.
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${PEER} --prefix ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing ${PEER} failed")
endif()
file(COPY_FILE ${PROGRAM} ${STAGE}/bin/reruzavazad)
