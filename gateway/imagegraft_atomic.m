## -*- texinfo -*-
## @deftypefn  {} {} imagegraft_atomic (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_atomic (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_atomic (@var{image})
## Graft @file{@var{model}.dlm} into the boot image @var{image}, crash-safe.
##
## The graft is made in place, so that a crash or a power loss at any moment leaves
## either the old image or the new one.
##
## Takes the same arguments, makes the same checks and writes the same bytes as
## @code{imagegraft (@var{image}, @var{model})}.  Before the first byte of the model is
## written, the bytes it will overwrite are written into a journal, with checksums that
## tell it whole and made for this file (its device and inode, length, header and
## section table), out of sight, and synced; only then is it given its name.  The
## journal lives beside the image file itself, hidden and named after it
## (@file{.boot.img.imagegraft-journal} beside @file{boot.img}); when @var{image} is a
## symbolic link, beside the file the link leads to, so that every name of the image
## meets the same journal; an image of several names (hard links) carries the journal's
## place in its extended attribute @samp{user.imagegraft.journal} while the graft runs,
## so that a call by any of its names finds it.  Then the model is written, the image synced, and the journal
## removed.  The journal has the image's owner and group and no more permission than the
## image: whoever may write the image may finish the graft.
##
## Should the call be killed, or the machine lose power, before the journal is removed,
## the next call of any imagegraft function on the image (@code{imagegraft},
## @code{imagegraft_check}, @code{imagegraft_extract}, @code{imagegraft_sections}, this
## one), or the command @command{imagegraft recover}, finishes it first and warns
## @samp{imagegraft:recovered}, saying what it found and did: a graft that had written
## every block is kept; otherwise the blocks that hold new bytes get their old ones back.
## @code{imagegraft_atomic (@var{image})} does only that, and writes nothing else: it is
## the one call that finishes a journal on a file system without locks, where no other
## does (@samp{imagegraft:graftUnfinished}), so it is for when nothing else grafts the
## image.  A graft that fails or is stopped by Ctrl-C once it began writing puts them back before
## it returns: @var{ok} is false, @var{id} is @samp{imagegraft:undone}, and the image is
## as it was.
##
## It costs a second write of the model's length, into the journal, and four syncs;
## the journal takes the model's length on the disk while the call runs.  The refusals
## of its own, each with nothing written:
## @table @samp
## @item imagegraft:journalUnwritable
## the folder does not let the caller make files, or the disk is full.
## @item imagegraft:locksUnsupported
## the image's file system has no locks; a journal found there is finished only by
## @command{imagegraft recover}.
## @item imagegraft:namesUnmarked
## the image has several names (hard links), and its file system keeps no extended
## attributes: the image cannot carry the mark, naming its journal, by which a call
## through any of its names finds the journal.
## @item imagegraft:imageMoved
## the image, or a folder on its path, was renamed or replaced as the graft began: a
## journal put in the folder its path now leads to would not lie beside the image.
## @item imagegraft:journalUntrusted
## the journal's name is taken by a file that cannot be trusted (a link, no regular
## file, a second name, or made or writable by someone who may not write the image);
## the message names its owner.  Every other call ignores such a file, with the
## warning @samp{imagegraft:journalIgnored}, and never applies it.
## @end table
## A journal found beside the image that was made for another file is kept
## (@samp{imagegraft:journalStale}); a damaged one that cannot give the old bytes the
## image needs is kept too (@samp{imagegraft:journalDamaged}), and the message says what
## is known and what can be done.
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
%!error <needs 1 or 2 arguments> imagegraft_atomic ()
%!test
%! ## Only finishing what a graft left: a missing image is refused as a graft's is.
%! [ok, msg, id] = imagegraft_atomic (tempname ());
%! assert (ok, false);
%! assert (id, "imagegraft:imageUnopenable");
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_atomic ("boot.img", "net")
