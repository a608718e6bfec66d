# SPDX-License-Identifier: MIT
# Labels for the end-to-end tests by what they need of the machine, so that
# `ctest -L strace` runs only those and `ctest -LE "root|strace"` leaves
# them out. Read by ctest after the tests have been discovered.
#
# A test declares its labels in its own source, on the line right above it:
#
#   // Labels: root setpriv
#   TEST_F(UnprivilegedTest, ReadOnlyFileIsNotReplaced) {
#
# and a fixture's line gives them to every test of that fixture:
#
#   // Labels: root setpriv
#   class UnprivilegedTest : public LinuxAsNobodyTest {
#
# "// Labels under Wine:" gives labels to the test's run against the Windows
# build (windows.*), which always has `wine` and none of the Linux run's.
#
#   root     runs as root (chown, other users, mounts)
#   setpriv  runs the program as nobody with setpriv (util-linux)
#   strace   traces the program, failing or killing its system calls
#   prlimit  limits the program's memory or file size (util-linux)
#   loop     loop-mounts an ext4 image (e2fsprogs, mount, a loop device)
#   acl      sets access control lists with setfacl and reads them with getfacl
#   fuse     mounts a FUSE file system (python3-fusepy, fuse3)
#   wine     runs the Windows build under Wine
#   slow     waits for something on purpose: a lock kept for 10 seconds
#
# A declaration with another word, or that no test takes, is reported.
set(tracklist_known_labels root setpriv strace prlimit loop acl fuse wine slow)

# Reads the declarations of the sources in `tracklist_label_sources` (set
# by LabelSources.cmake, which the build writes): for each one, the
# variable labels_linux_<Suite.Name or Suite> or labels_wine_<...> is set,
# and the list tracklist_declared holds what was declared.
set(tracklist_declared "")
foreach(source IN LISTS tracklist_label_sources)
  file(STRINGS "${source}" lines
    REGEX "^(// Labels( under Wine)?: |TEST(_F)?\\(|(class|struct) [A-Za-z0-9_]+ )")
  set(pending "")
  set(pending_kind "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^// Labels( under Wine)?: (.*)$")
      if(CMAKE_MATCH_1)
        set(pending_kind wine)
      else()
        set(pending_kind linux)
      endif()
      string(REPLACE " " ";" pending "${CMAKE_MATCH_2}")
      foreach(label IN LISTS pending)
        list(FIND tracklist_known_labels "${label}" known)
        if(known LESS 0)
          message(WARNING "${source}: unknown label \"${label}\" in: ${line}")
        endif()
      endforeach()
      continue()
    endif()
    if(NOT pending)
      continue()
    endif()
    if(line MATCHES "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
      set(target "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
    elseif(line MATCHES "^(class|struct) ([A-Za-z0-9_]+) ")
      set(target "${CMAKE_MATCH_2}")
    else()
      continue()
    endif()
    list(APPEND labels_${pending_kind}_${target} ${pending})
    list(APPEND tracklist_declared "${pending_kind}:${target}")
    set(pending "")
  endforeach()
  if(pending)
    message(WARNING "${source}: labels \"${pending}\" are above no test or fixture")
  endif()
endforeach()

# Gives each test of `tests` (named [PREFIX.]Suite.Name) the labels declared
# of `kind` for it and for its suite, and `always`.
function(tracklist_label tests prefix kind always)
  foreach(test IN LISTS ${tests})
    set(name "${test}")
    if(prefix)
      string(REGEX REPLACE "^${prefix}" "" name "${test}")
    endif()
    string(REGEX REPLACE "\\..*$" "" suite "${name}")
    set(labels ${always} ${labels_${kind}_${suite}} ${labels_${kind}_${name}})
    if(labels)
      list(REMOVE_DUPLICATES labels)
      list(SORT labels)
      set_tests_properties(${test} PROPERTIES LABELS "${labels}")
    endif()
    set(taken_${kind}_${name} ON PARENT_SCOPE)
    set(taken_${kind}_${suite} ON PARENT_SCOPE)
  endforeach()
endfunction()

if(DEFINED e2e_tests_TESTS)
  tracklist_label(e2e_tests_TESTS "" linux "")
endif()
if(DEFINED windows_e2e_tests_TESTS)
  tracklist_label(windows_e2e_tests_TESTS "windows\\." wine wine)
endif()
# A declaration that no test took: its test was renamed past the line it
# is on, or is not built.
foreach(declared IN LISTS tracklist_declared)
  string(REPLACE ":" ";" parts "${declared}")
  list(GET parts 0 kind)
  list(GET parts 1 target)
  if(kind STREQUAL "linux" AND NOT DEFINED e2e_tests_TESTS)
    continue()
  endif()
  if(kind STREQUAL "wine" AND NOT DEFINED windows_e2e_tests_TESTS)
    continue()
  endif()
  if(NOT taken_${kind}_${target})
    message(WARNING "tests/Labels.cmake: no test is ${target}, declared with labels")
  endif()
endforeach()
