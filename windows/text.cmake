# SPDX-License-Identifier: MIT
# Writes a text file for the Windows ZIP: OUT gets IN with CR LF line ends,
# and IN is first rendered as plain text with groff when it is a manual page
# (GROFF set). Run as cmake -DIN=... -DOUT=... [-DGROFF=...] -P text.cmake.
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
