## -*- texinfo -*-
## @deftypefn  {} {} imagegraft_atomic (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_atomic (@var{image}, @var{model})
## Graft @file{@var{model}.dlm} into the boot image @var{image}, crash-safe.
##
## The graft is made in place, so that a crash or a power loss at any moment leaves
## either the old image or the new one.
##
## Takes the same arguments, makes the same checks and writes the same bytes as
## @code{imagegraft (@var{image}, @var{model})}.  Before the first byte of the model is
## written, the bytes it will overwrite are kept in a journal beside the image, in the
## same folder, named after it and hidden (@file{.boot.img.imagegraft-journal} beside
## @file{boot.img}), together with checksums that tell the journal whole and made for
## this image.  Then the model is written, the image synced, and the journal removed.
##
## Should the call be killed, or the machine lose power, before the journal is removed,
## the next call of any imagegraft function on the image (@code{imagegraft},
## @code{imagegraft_check}, @code{imagegraft_extract}, @code{imagegraft_sections}, this
## one), or the command @command{imagegraft recover}, puts the old bytes back first and
## warns @samp{imagegraft:recovered}.  A graft that fails or is stopped by Ctrl-C once it
## began writing puts them back before it returns: @var{ok} is false, @var{id} is
## @samp{imagegraft:undone}, and the image is as it was.
##
## It costs a second write of the model's length, into the journal, and four syncs;
## the journal takes the model's length on the disk while the call runs.  The folder
## must let the caller make files (@samp{imagegraft:journalUnwritable} otherwise, with
## nothing written).  A journal is acted on only when it is a regular file owned by the
## image's owner or the caller that no one else may write, and only for the image it
## was made for; anything else at its name is left alone, and the call refused.
##
## @var{msg} and @var{id} are as @code{imagegraft}'s, whose help lists every
## identifier.  Called without outputs, a refusal issues the warning
## @samp{imagegraft:refused}, and a graft prints nothing.
##
## @seealso{imagegraft, imagegraft_check, imagegraft_extract, imagegraft_sections}
## @end deftypefn

function [ok, msg, id] = imagegraft_atomic (image, model)
  error ("imagegraft:notBuilt",
         "imagegraft_atomic: the compiled module imagegraft_atomic.mex is not beside this help file");
endfunction

## Tests, run by "pkg test imagegraft" and "test imagegraft_atomic"; the grafts into an
## image are among imagegraft's, beside the image they build.

%!warning <image .* cannot be opened for reading and writing: No such file or directory>
%! imagegraft_atomic (tempname (), "missing");
%!error <needs 2 arguments> imagegraft_atomic ("boot.img")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_atomic ("boot.img", "net")
