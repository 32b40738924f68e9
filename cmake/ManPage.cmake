# Builds the manual page OUTPUT from the Markdown reference SOURCE with the
# converter MD2MAN: the document's own title line (its first line, "# ...")
# gives way to the page's title line (name, section, VERSION).
# The tables are then fitted to the line width (ManTables.awk).
#   cmake -DSOURCE=docs/camdebug.md -DOUTPUT=camdebug.1 -DMD2MAN=go-md2man
#         -DVERSION=1.0.0 -P cmake/ManPage.cmake
file(READ ${SOURCE} text)
string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
get_filename_component(name ${OUTPUT} NAME_WE)
string(TOUPPER ${name} title)
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(WRITE ${OUTPUT}.md "% ${title} 1 \"\" \"orbcam-debug ${VERSION}\" \"orbcam-debug\"\n\n${text}")
execute_process(COMMAND ${MD2MAN} -in ${OUTPUT}.md -out ${OUTPUT}.roff RESULT_VARIABLE status)
file(REMOVE ${OUTPUT}.md)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${MD2MAN} could not convert ${SOURCE}: ${status}")
endif()
# The tables as the converter writes them are as wide as their longest cell.
get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
execute_process(COMMAND awk -f ${here}/ManTables.awk ${OUTPUT}.roff OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE status)
file(REMOVE ${OUTPUT}.roff)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "awk could not fit the tables of ${OUTPUT}: ${status}")
endif()
