% Runs the imagegraft tests in Octave on the real module:
%   octave-cli --no-history --no-init-file run_tests.m MODULE_DIR SAMPLE_TOOL TEST_FILE
% and exits 0 when every test passed. The tests make their files under one scratch
% folder, removed here however they end.
args = argv ();
% The build tree's modules are the ones under test, even where a copy is installed.
warning ("off", "Octave:shadowed-function");
addpath (args{1});
setenv ("IMAGEGRAFT_SAMPLE_TOOL", args{2});
root = tempname ();
mkdir (root);
setenv ("IMAGEGRAFT_TEST_ROOT", root);
unwind_protect
  ## A test whose condition does not hold here (a tool it needs missing) is skipped, and
  ## counted apart.
  [passed, total, ~, ~, ~, skipped] = test (args{3}, "quiet", stdout);
unwind_protect_cleanup
  confirm_recursive_rmdir (false, "local");
  rmdir (root, "s");
end_unwind_protect
printf ("%d passed, %d failed, %d skipped\n", passed, total - passed, skipped);
if (passed == total && total > 0)
  exit (0);
endif
exit (1);
