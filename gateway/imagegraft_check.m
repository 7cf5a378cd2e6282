## -*- texinfo -*-
## @deftypefn  {} {} imagegraft_check (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_check (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_check (@var{image}, @var{model}, "verify")
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_check (@var{image}, @var{model}, "verify", "fill")
## imagegraft: check that @file{@var{model}.dlm} would graft into boot image @var{image}.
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
## @samp{imagegraft:imageLocked}, ...).  For a model named with @samp{.dlm}, whose file
## @file{@var{model}.dlm} ends in @samp{.dlm.dlm} and is not there, @var{msg} adds that
## the model's name is given without @samp{.dlm}.  Called without outputs, a refusal
## issues the warning @samp{imagegraft:refused}, and a model that fits prints nothing.
## Ctrl-C that stops a check issues that warning with outputs too, and the call ends in
## Octave's interrupt with none assigned, as @code{imagegraft}'s does.
##
## With @qcode{"verify"}, it checks instead that the image holds the model already: that
## its model section starts with the bytes of @file{@var{model}.dlm}, compared byte for
## byte.  The image is opened for reading, under a shared lock, so an image the user
## cannot write is verified too; only the model's length of the section is read, and
## nothing is written.  @var{ok} is true when the section starts with the model's bytes.
## Otherwise @var{id} is @samp{imagegraft:modelDiffers}, and @var{msg} says the first byte
## that differs, as an offset in the model and in the image, with the byte found in each;
## a model longer than the section is @samp{imagegraft:modelTooLarge}, an empty one
## @samp{imagegraft:modelEmpty}, and the image's own refusals are those of
## @code{imagegraft}.  With @qcode{"fill"} after @qcode{"verify"}, the rest of the section,
## from the model's end to the section's end, must be zero as well:
## @samp{imagegraft:tailNotZero} says where the first byte that is not lies.  Any other
## option is the error @samp{imagegraft:badOption}.
##
## When the image holds a second stored section named @samp{model.dlm}, the warning
## @samp{imagegraft:secondSection} says so once, naming both entries: the first is the
## one a graft writes, and the one verified.
##
## @seealso{imagegraft, imagegraft_atomic, imagegraft_extract, imagegraft_sections}
## @end deftypefn

function [ok, msg, id] = imagegraft_check (image, model, varargin)
  error ("imagegraft:notBuilt",
         "imagegraft_check: the compiled module imagegraft_check.mex is not beside this help file");
endfunction

## Tests, run by "pkg test imagegraft" and "test imagegraft_check"; the checks against
## an image are among imagegraft's, beside the image they build.

%!warning <image .* cannot be opened for reading and writing: No such file or directory>
%! imagegraft_check (tempname (), "missing");
%!warning <image .* cannot be opened for reading: No such file or directory>
%! imagegraft_check (tempname (), "missing", "verify");
%!error <needs 2, 3 or 4 arguments> imagegraft_check ("boot.img")
%!error <needs 2, 3 or 4 arguments> imagegraft_check ("boot.img", "net", "verify", "fill", "x")
%!error <must be "verify"> imagegraft_check ("boot.img", "net", "fill")
%!error <must be "fill"> imagegraft_check ("boot.img", "net", "verify", "zero")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_check ("boot.img", "net")
