# SPDX-License-Identifier: MIT
# Labels for the end-to-end tests by what they need of the machine, so that
# `ctest -L strace` runs only those and `ctest -LE "root|strace"` leaves
# them out. Read by ctest after the tests have been discovered: each table
# row is a label and a regular expression of the test names that carry it.
#
#   root     runs as root (chown, other users, mounts)
#   setpriv  runs the program as nobody with setpriv (util-linux)
#   strace   traces the program, failing or killing its system calls
#   prlimit  limits the program's memory or file size (util-linux)
#   loop     loop-mounts an ext4 image (e2fsprogs, mount, a loop device)
#   acl      sets access control lists with setfacl and reads them with getfacl
#   wine     runs the Windows build under Wine
#   slow     waits for something on purpose: a lock kept for 10 seconds
set(tracklist_linux_labels
  root "^(LinksAndMetadataTest\\.OwnerIsKeptWhenRootSaves|UnprivilegedTest\\..*|Ext4ImageTest\\..*|HostileTest\\.LinkPlantedInASharedFolderIsNotFollowed|TwoRunsTest\\.SideFileIsThisRunsOwnWhateverWasPutThere|AccessTest\\.LinksAnywhereAlongThePathFollowTheSharedFolderRule|AsNobodyTest\\..*|UnprivilegedSideFileTest\\..*|SideFileTest\\.FileMadeImmutableDuringTheRun|NobodyTest\\..*|CoarseTimesTest\\..*|NameLimitTest\\..*)$"
  setpriv "^(UnprivilegedTest|AsNobodyTest|UnprivilegedSideFileTest|NobodyTest)\\..*$"
  strace "^(SaveFaultTest\\..*|LoadFaultTest\\..*|TwoRunsTest\\.SecondSaveWaitsForTheFirstsLock|LeftoverTest\\.KilledSavesFileIsRemovedByTheNextSave|InteractiveTest\\.OutputGoesOutALineOrAPromptAtATime|HostileTest\\.UnreadableStandardInputEndsTheRunWithTheSave|AttributesTest\\.ListThatCannotBeCopiedKeepsTheCatalogueBeside|SideFileTest\\.FolderThatCannotBeFlushedAfterTheSideFileIsReported|SignalTest\\.AbortDuringTheSaveWaitsForIt|TwoSavesTest\\..*|NobodyTest\\.SaveKilledByAnotherUserKeepsNoSaveOut|NobodyTest\\.FilesSwappedUnderTheLockFilesNameLoseNothing)$"
  prlimit "^(DataFileTest\\.WriteStoppedByFileSizeLimitLeavesTheOldFile|HostileTest\\.OutOfMemoryLeavesDataTxtAsItWas)$"
  loop "^(Ext4ImageTest\\..*|AsNobodyTest\\.GrpidMountGivesTheFolderGroupWhichTheSaveDoesNotKeep|SideFileTest\\.FileMadeImmutableDuringTheRun|CoarseTimesTest\\..*)$"
  acl "^(AttributesTest\\..*|NobodyTest\\.SaveKilledByAnotherUserKeepsNoSaveOut)$"
  slow "^TwoRunsTest\\.LockKeptByAnotherProgramIsNotWaitedForEver$"
)
# Under Wine every test needs Wine; these need more.
set(tracklist_windows_labels
  strace "^windows\\.BothProgramsTest\\..*$"
  root "^windows\\.WindowsSaveTest\\.FileThisUserMayNotWriteIsNotReplaced$"
  setpriv "^windows\\.WindowsSaveTest\\.FileThisUserMayNotWriteIsNotReplaced$"
)

# Gives each test of `tests` the labels of the rows of `table` that match
# its name, and `always`; a row that matches no test is reported, as its
# test has been renamed or removed.
function(tracklist_label tests table always)
  set(rows ${${table}})
  list(LENGTH rows length)
  math(EXPR last "${length} - 1")
  foreach(test IN LISTS ${tests})
    set(labels ${always})
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET rows ${i} label)
      list(GET rows ${j} pattern)
      if(test MATCHES "${pattern}")
        list(APPEND labels ${label})
        set(matched_${i} ON)
      endif()
    endforeach()
    if(labels)
      set_tests_properties(${test} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
  foreach(i RANGE 0 ${last} 2)
    if(NOT matched_${i})
      math(EXPR j "${i} + 1")
      list(GET rows ${i} label)
      list(GET rows ${j} pattern)
      message(WARNING "tests/Labels.cmake: no test matches ${pattern}, labelled ${label}")
    endif()
  endforeach()
endfunction()

if(DEFINED e2e_tests_TESTS)
  tracklist_label(e2e_tests_TESTS tracklist_linux_labels "")
endif()
if(DEFINED windows_e2e_tests_TESTS)
  tracklist_label(windows_e2e_tests_TESTS tracklist_windows_labels wine)
endif()
