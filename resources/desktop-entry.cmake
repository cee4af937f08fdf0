# Writes the desktop entry: the menu starts the installed program in the
# start-up directory chosen at install time.
#
# As a script, for the validation test:
#   cmake -DPROGRAM=/usr/bin/x -DSTARTUP_DIR=/srv/tree/startup -DOUTPUT=F
#         [-DVALIDATE=desktop-file-validate] -P desktop-entry.cmake

# Exec takes a quoted argument where blanks or reserved characters occur;
# inside quotes ", `, $ and \ are escaped, and every \ of the line is then
# doubled once more as the file's string escape.
function(desktop_exec_value program out)
  if(program MATCHES "[^A-Za-z0-9/._+-]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${program}")
    string(REPLACE "\\" "\\\\" quoted "${quoted}")
    set(program "\"${quoted}\"")
  endif()
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

function(write_desktop_entry template program startup_dir output)
  desktop_exec_value("${program}" DESKTOP_EXEC)
  # An entry left behind without its program (the autostart entry stays
  # below /etc until the package is purged) is then ignored.
  string(REPLACE "\\" "\\\\" DESKTOP_TRYEXEC "${program}")
  string(REPLACE "\\" "\\\\" DESKTOP_PATH "${startup_dir}")
  configure_file("${template}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  write_desktop_entry("${CMAKE_CURRENT_LIST_DIR}/orvand-protocol-server.desktop.in"
                      "${PROGRAM}" "${STARTUP_DIR}" "${OUTPUT}")
  if(VALIDATE)
    execute_process(COMMAND "${VALIDATE}" "${OUTPUT}" RESULT_VARIABLE result)
    file(READ "${OUTPUT}" entry)
    message("${entry}")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${VALIDATE} rejects ${OUTPUT}")
    endif()
  endif()
endif()
