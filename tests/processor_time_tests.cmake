# Included by CTest after the discovered GoogleTest tests. These tests spin
# until the image work's processor-time limit stops them; the supervisor's
# wall-clock backstop strikes at twice that limit plus 1 s, so a work that
# gets less than about half a core ends with another line than the one they
# expect. Beside other tests on a machine of two cores it may get less, so
# each runs on its own, as fast or slow as the machine is.
set_tests_properties(
    ConfinedWork.EndlessLoopIsStoppedByTheProcessorTimeLimit
    EndToEnd.DecoderThatCrashesOrHangsIsOneClearFailure
    HijackedDecoder.StaysWithinItsBounds
    PROPERTIES RUN_SERIAL TRUE)
