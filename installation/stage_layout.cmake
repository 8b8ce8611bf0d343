# Last step of `cmake --install`: the folders of the installation with
# their modes and groups (installation/layout.txt), and the default settings file
# "etc/vtsettings.xml" (and its shipped copy "share/vtsettings.xml") made
# from the table of settings keys for the
# directory installed to (the prefix, not the DESTDIR it is staged in).
# The install rule sets VT_SETTINGS_TOOL and VT_SOURCE_DIR before this runs.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# The group is given only in the final place, by root, once the group
# exists (scripts/install creates it); a staged copy keeps the installer's.
set(give_group FALSE)
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND getent group vantrel RESULT_VARIABLE no_group OUTPUT_QUIET ERROR_QUIET)
  if(uid STREQUAL "0" AND no_group EQUAL 0)
    set(give_group TRUE)
  endif()
endif()

function(vt_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${command}")
  endif()
endfunction()

file(STRINGS "${VT_SOURCE_DIR}/installation/layout.txt" entries REGEX "^[^#]")
foreach(entry IN LISTS entries)
  string(REGEX MATCHALL "[^ \t]+" fields "${entry}")
  list(GET fields 0 path)
  list(GET fields 1 mode)
  list(GET fields 2 group)
  set(target "${root}/${path}")
  if(NOT EXISTS "${target}")
    file(MAKE_DIRECTORY "${target}")
  endif()
  vt_run(chmod ${mode} "${target}")
  if(group STREQUAL "product" AND give_group)
    vt_run(chown root:vantrel "${target}")
  endif()
endforeach()

# Twice: "etc/vtsettings.xml" is the registry's own file, which vtregd
# rewrites with every change; "share/vtsettings.xml" stays the default as
# shipped, whose marks (the keys the daemons need, the keys below which any
# name is read) "vtsafe conf load" checks a whole settings tree against.
# The shipped copy holds no secret: anyone may read it.
file(MAKE_DIRECTORY "${root}/share")
foreach(settings etc/vtsettings.xml share/vtsettings.xml)
  message(STATUS "Installing: ${root}/${settings}")
  vt_run("${VT_SETTINGS_TOOL}" --table "${VT_SOURCE_DIR}/docs/admin-guide.md"
         --install-dir "${CMAKE_INSTALL_PREFIX}" --output "${root}/${settings}")
endforeach()
vt_run(chmod 0644 "${root}/share/vtsettings.xml")
