## The help files go beside the modules they describe: Octave takes the help of a
## compiled function from a .m file of its name in the same folder.
function post_install (desc)
  found = dir (fullfile (desc.archprefix, "*", "imagegraft.mex"));
  if (isempty (found))
    error ("imagegraft: the built modules are not in %s", desc.archprefix);
  endif
  for name = {"imagegraft.m", "imagegraft_sections.m", "imagegraft_check.m", "imagegraft_extract.m", ...
               "imagegraft_atomic.m"}
    [ok, msg] = movefile (fullfile (desc.dir, name{1}), found(1).folder);
    if (! ok)
      error ("imagegraft: cannot move %s beside the modules: %s", name{1}, msg);
    endif
  endfor
endfunction
