# Writes a text file for the Windows ZIP: OUT gets IN with CR LF line ends,
# and IN is first rendered as plain text with groff when it is a manual page
# (GROFF set). With OPTIONAL set, an IN that does not exist removes OUT
# instead. Run as cmake -DIN=... -DOUT=... [-DGROFF=...] [-DOPTIONAL=ON]
# -P text.cmake.
if(OPTIONAL AND NOT EXISTS ${IN})
  file(REMOVE ${OUT})
  return()
endif()
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${IN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${GROFF} could not render ${IN}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
