# The tests that take longest, each with the seconds it took under the sanitizers (COST): ctest
# starts the costliest tests first. Most of them wait out a time limit or a server, so that on a
# machine with no record of an earlier run (a fresh CI machine; ctest keeps its own record in
# Testing/) they overlap the hundreds of short tests instead of ending the run one after another.
# A test that is renamed or removed is passed over without a word: keep the list in step.
set(mailbroom_slow_tests
  Timeout.AwaitsTheGreetingHalfAMinuteWhateverTheReplyLimit 30
  LargerThan.AHugeClaimedCountEndsWellWithinTheRunsLimit 10
  Match.AHostileHeadIsBoundedInTimeAndMemory 10
  CgiRun.ATrickledBodyAndTheSessionShareTheWholeRequestsLimit 10
  KeepNewest.GoesByWhatLISTNamesWhenSTATClaimsMore 9
  Timeout.MaxTimeEndsAFilterThatHangs 8
  LargerThan.AWalkWithoutServerWaitsStillEndsWithTheRun 8
  ProgressLine.IsNeverDrawnThroughAPipeNorWithVerboseOrQuiet 6
  FilterVerdict.DependsOnTheExitStatusAloneNeverOnTiming 6
  Timeout.MaxTimeAfterQuitWasSentLeavesTheDeletionsInDoubt 5
  BrowserTest.CountsAndThenEmptiesTheMailboxOverTls 5
  Table/PipelinedWalk.MatchesTheSequentialWalk/LargerThanOrMatch 5
  Table/PipelinedWalk.MatchesTheSequentialWalk/LargerThan 4
  DovecotTest.PipelinedAndSequentialWalksLeaveTheSameMessages 4
  KeepNewest.ALISTSentWithSTATIsReadBeforeQuit 4
  Timeout.BoundsANameLookupThatNeverEnds 4
  CgiRun.ASilentServerEndsTheRequestWithinItsLimits 4
  CgiRun.ABodyThatNeverComesEndsTheRequestWithinItsLimits 4
  Table/BrokenNetwork.NeverDeletesWhatTheFilterKept/Reset 4
  Timeout.ZeroWaitsForEver 4
)
while(mailbroom_slow_tests)
  list(POP_FRONT mailbroom_slow_tests name cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endwhile()
