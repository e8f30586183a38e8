# Included by ctest after the test lists that gtest_discover_tests wrote: the
# longest tests of the sanitizer builds start first (the COST property, which
# ctest honours in a parallel run that has no timings of its own yet, as on a
# fresh clone in CI), so that on two CPUs none of them begins last and alone.
# Seconds under AddressSanitizer; a name a build does not have is passed over.
# A parameterised test's name is the whole line gtest_discover_tests gave it.
foreach(row IN ITEMS
    "Drivers/FaultSweep.EveryFailingCallIsReportedAndLeavesNothingBehind/test_dbuff_rand_dpr32  # GetParam() = test_dbuff_rand_dpr32|120"
    "TestDbuffRandDpr32.WritesAUniformAndANormalRecord|70"
    "LanedFills.MatchThePlainLoopOnTheLanedPath|45"
    "LanedFills.MatchThePlainLoopWithTheScalarPathForced|40"
    "Drivers/FaultSweep.EveryFailingCallIsReportedAndLeavesNothingBehind/test_qorcurarray1  # GetParam() = test_qorcurarray1|37"
    "NdarrayScripts.ReadAndPlotAFileTheLibraryWrote|34"
    "Selfcheck.EveryFamilyPassesAndTheFillFileLandsInOut|29"
    "Memcheck.ReusedAddressSpaceIsPoisonedAndGuardedAsNew|16"
    "SharedMemory.TreeReductionInDynamicSharedMemoryIsExact|12")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 test)
  list(GET row 1 seconds)
  set_tests_properties("${test}" PROPERTIES COST ${seconds})
endforeach()
