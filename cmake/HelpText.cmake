# cmake -DPROGRAM=<ashveil> -DOUT=<file> -P HelpText.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()
get_filename_component(dir ${PROGRAM} DIRECTORY)
string(REPLACE "program's folder: ${dir}/" "program's folder (the one that holds ashveil)." text "${text}")
file(WRITE ${OUT} "${text}")
