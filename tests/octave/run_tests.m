% Runs the imagegraft tests in Octave on the real module:
%   octave-cli --no-history --no-init-file run_tests.m MODULE_DIR SAMPLE_TOOL TEST_FILE
% and exits 0 when every test passed.
args = argv ();
addpath (args{1});
setenv ("IMAGEGRAFT_SAMPLE_TOOL", args{2});
[passed, total] = test (args{3}, "quiet", stdout);
printf ("%d passed, %d failed\n", passed, total - passed);
if (passed == total && total > 0)
  exit (0);
endif
exit (1);
