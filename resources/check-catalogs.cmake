# Fails when a message id the program shows is missing from a catalog, or is
# there without a translation. Run at build time by translations.cmake:
#
#   cmake -DXGETTEXT=... -DMSGCMP=... -DWXRC=... -DSOURCE_DIR=... -DWORK_DIR=...
#         -DSOURCE_LIST=<file of source paths relative to SOURCE_DIR>
#         -DLAYOUTS=<layout files, relative, separated by '|'>
#         -DCATALOGS=<.po files, separated by '|'> -DPOT=<template to write>
#         -DSTAMP=<file touched on success> -P check-catalogs.cmake
#
# The ids come from three places: string literals passed to wxGetTranslation
# (or _) in the sources, the labels of the layouts, and macros naming a string
# literal that are passed to wxGetTranslation (xgettext cannot see through them).

foreach(var XGETTEXT MSGCMP WXRC SOURCE_DIR WORK_DIR SOURCE_LIST LAYOUTS CATALOGS POT STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-catalogs: ${var} not given")
  endif()
endforeach()
string(REPLACE "|" ";" LAYOUTS "${LAYOUTS}")
string(REPLACE "|" ";" CATALOGS "${CATALOGS}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(REMOVE "${STAMP}")

# Layout labels, as C++ calls of _().
set(extra_files)
set(index 0)
foreach(layout IN LISTS LAYOUTS)
  set(out "${WORK_DIR}/layout_strings_${index}.cpp")
  execute_process(
    COMMAND "${WXRC}" -g -o "${out}" "${layout}"
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check-catalogs: wxrc -g failed on ${layout}")
  endif()
  list(APPEND extra_files "${out}")
  math(EXPR index "${index} + 1")
endforeach()

# wxGetTranslation(NAME) where NAME is #defined as a string literal: written
# out as a call with the literal, at the line of the first such call per file.
file(STRINGS "${SOURCE_LIST}" sources)
set(defines)
foreach(source IN LISTS sources)
  file(READ "${SOURCE_DIR}/${source}" text)
  string(REGEX MATCHALL "#[ \t]*define[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]+\"[^\"\n]*\"" found
         "${text}")
  list(APPEND defines ${found})
endforeach()
set(macro_calls "// Generated: the translated macros of the sources.\n")
foreach(source IN LISTS sources)
  file(READ "${SOURCE_DIR}/${source}" text)
  string(REGEX MATCHALL "wxGetTranslation[ \t]*\\([ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*\\)" calls
         "${text}")
  list(REMOVE_DUPLICATES calls)
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^wxGetTranslation[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" name
           "${call}")
    foreach(define IN LISTS defines)
      if(define MATCHES "define[ \t]+${name}[ \t]+(\"[^\"]*\")")
        set(literal "${CMAKE_MATCH_1}")
        string(FIND "${text}" "${call}" at)
        string(SUBSTRING "${text}" 0 ${at} before)
        string(REGEX MATCHALL "\n" newlines "${before}")
        list(LENGTH newlines line)
        math(EXPR line "${line} + 1")
        string(APPEND macro_calls "#line ${line} \"${source}\"\nwxGetTranslation(${literal});\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
file(WRITE "${WORK_DIR}/macro_strings.cpp" "${macro_calls}")
list(APPEND extra_files "${WORK_DIR}/macro_strings.cpp")

execute_process(
  COMMAND "${XGETTEXT}" --language=C++ --from-code=UTF-8 --add-comments=TRANSLATORS:
          --package-name=orvand-protocol-server
          --keyword=_ --keyword=wxTRANSLATE --keyword=wxPLURAL:1,2
          --keyword=wxGetTranslation:1,1t --keyword=wxGetTranslation:1,2t
          --keyword=wxGetTranslation:1,2,3t --keyword=wxGetTranslation:1,2,4t
          --directory=. --files-from=${SOURCE_LIST} --output=${POT} ${extra_files}
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-catalogs: xgettext failed")
endif()

set(failed)
foreach(catalog IN LISTS CATALOGS)
  # Without --use-untranslated and --use-fuzzy an empty or fuzzy entry
  # counts as missing: it would show in English.
  execute_process(
    COMMAND "${MSGCMP}" --no-fuzzy-matching "${catalog}" "${POT}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND failed "${catalog}")
    # Name the ids, not just the template's line numbers.
    get_filename_component(gettext_dir "${MSGCMP}" DIRECTORY)
    execute_process(
      COMMAND "${gettext_dir}/msgmerge" --quiet --no-fuzzy-matching --no-location --no-wrap
              "${catalog}" "${POT}"
      COMMAND "${gettext_dir}/msgattrib" --untranslated --no-obsolete --no-location --no-wrap
      OUTPUT_VARIABLE missing ERROR_QUIET)
    string(REGEX MATCHALL "\nmsgid \"[^\"\n][^\n]*" missing_ids "${missing}")
    string(REPLACE ";" "" missing_ids "${missing_ids}")
    message("${catalog} lacks a translation of:${missing_ids}")
  endif()
endforeach()
if(failed)
  list(JOIN failed ", " failed)
  message(FATAL_ERROR
    "Message ids the program shows are missing or untranslated in: ${failed}\n"
    "Add them (the template of all ids is ${POT}, e.g. msgmerge -U <catalog> ${POT}).")
endif()
file(TOUCH "${STAMP}")
