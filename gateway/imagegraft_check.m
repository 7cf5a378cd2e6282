## -*- texinfo -*-
## @deftypefn  {} {} imagegraft_check (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_check (@var{image}, @var{model})
## Check that @file{@var{model}.dlm} would graft into the boot image @var{image}.
##
## Nothing is written: the model file @file{@var{model}.dlm} is checked against the
## image as a graft would check it.
##
## Makes every check that @code{imagegraft (@var{image}, @var{model})} makes, on the same
## files named the same way (@samp{.dlm} is appended to @var{model}; @file{~},
## @file{~/} and @file{~@var{user}/} at the start of either stand for home folders): the
## image is opened for reading and writing as the graft opens it, but under a shared
## lock, and never written; the model is read through to its end.  @var{ok} is true
## exactly when the graft would be made now.
##
## @var{msg} and @var{id} are empty when it would; otherwise @var{msg} says why not in
## the words of @code{imagegraft}, and @var{id} names the kind of refusal, as
## @code{imagegraft}'s third output does (@samp{imagegraft:modelTooLarge},
## @samp{imagegraft:imageLocked}, ...).  Called without outputs, a refusal issues the
## warning @samp{imagegraft:refused}, and a model that fits prints nothing.
##
## When the image holds a second stored section named @samp{model.dlm}, the warning
## @samp{imagegraft:secondSection} says so once, naming both entries: the first is the
## one a graft writes.
##
## @seealso{imagegraft, imagegraft_atomic, imagegraft_extract, imagegraft_sections}
## @end deftypefn

function [ok, msg, id] = imagegraft_check (image, model)
  error ("imagegraft:notBuilt",
         "imagegraft_check: the compiled module imagegraft_check.mex is not beside this help file");
endfunction

## Tests, run by "pkg test imagegraft" and "test imagegraft_check"; the checks against
## an image are among imagegraft's, beside the image they build.

%!warning <image .* cannot be opened for reading and writing: No such file or directory>
%! imagegraft_check (tempname (), "missing");
%!error <needs 2 arguments> imagegraft_check ("boot.img")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_check ("boot.img", "net")
