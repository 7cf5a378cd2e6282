## -*- texinfo -*-
## @deftypefn  {} {} imagegraft_atomic (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_atomic (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_atomic (@var{image})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_atomic (@var{image}, [], "discard")
## imagegraft: graft @file{@var{model}.dlm} into the boot image @var{image}, crash-safe.
##
## The graft is made in place, so that a crash or a power loss at any moment leaves
## either the old image or the new one.
##
## Takes the same arguments, makes the same checks and writes the same bytes as
## @code{imagegraft (@var{image}, @var{model})}.  Before the first byte of the model is
## written, the bytes it will overwrite are written into a journal, with checksums that
## tell it whole and made for this file (its device and inode, length, header and
## section table), and the journal and its folder are synced.  Then the image file itself
## is marked: its extended attribute @samp{user.imagegraft.journal} names the journal and
## the region, and is synced before the model is written.  Then the model is written and
## the image synced; the mark is removed, and its removal synced, which is the commit; and
## the journal is removed.  It costs a second write of the model's length, into the
## journal, and five syncs; the journal takes the model's length on the disk while the
## call runs.
##
## The journal lives beside the image file itself, hidden and named after it
## (@file{.boot.img.imagegraft-journal} beside @file{boot.img}); when @var{image} is a
## symbolic link, beside the file the link leads to.  When a file the graft did not make
## holds that name, the journal takes the next free one of
## @file{.boot.img.imagegraft-journal.1} to @file{.boot.img.imagegraft-journal.8}
## (what a graft of this image cut off before it marked the image left at one of them,
## with its header written or not yet, is removed, and the name taken again), then one
## that ends in 8 hex digits of chance.  It has the image's owner and group, may be
## read as the image may and is written by its owner alone (the image's mode less write
## for group and others, set again once it is made), and the mark names the user it
## belongs to: a recovery only reads it, so whoever may write the image may finish the
## graft.  The mark moves with the file, through renames, hard links, bind mounts and
## copies that keep extended attributes, so a call by any name of the image finds the
## graft unfinished.
##
## It needs locks and user extended attributes on the image's file system (ext4, XFS and
## Btrfs keep them, FAT does not), a folder the caller may make files in, and a name that
## is no mount point.  Its refusals of its own, each with nothing written:
## @table @samp
## @item imagegraft:journalUnwritable
## the journal cannot be made, written or synced (a folder the caller may not write, a
## full disk, a name too long), or the mark not made durable.
## @item imagegraft:locksUnsupported
## the image's file system has no locks.
## @item imagegraft:markUnsupported
## the image cannot carry the mark: its file system keeps no user extended attributes,
## the journal's path is too long for the mark to hold (@samp{File name too long}), or
## setting it failed.
## @item imagegraft:imageIsMountPoint
## the image's name is a mount point (a file bind-mounted over it): its journal would
## lie on another file system than the image.  Graft the file by its own name.
## @item imagegraft:imageMoved
## the image, or a folder on its path, was renamed or replaced as the graft began, before
## the mark was set: a journal put in the folder its path now leads to would not lie
## beside the image, nor would the mark lead to the journal.
## @end table
## A graft that fails once it began writing puts the old bytes back before it returns:
## @var{ok} is false, @var{id} is @samp{imagegraft:undone}, and the image is as it was.
## One stopped by Ctrl-C puts them back too, says so in the warning
## @samp{imagegraft:refused}, and ends in Octave's interrupt with no output assigned.
##
## Should the call be killed, or the machine lose power, before the mark is removed, the
## next call of any imagegraft function on the image (@code{imagegraft},
## @code{imagegraft_check}, @code{imagegraft_extract}, @code{imagegraft_sections}, this
## one), or the command @command{imagegraft recover}, reads the mark, finishes the graft
## from the journal it names first and warns @samp{imagegraft:recovered}, saying what it
## found and did: a graft that had written every block is kept; otherwise the blocks that
## do not hold their old bytes get them back.  An image without a mark holds no
## unfinished graft, whatever files lie beside it; a name of the image that shows no
## extended attributes (a FUSE view, a network share) cannot tell, and beside a journal
## of this very file every call by it is refused (@samp{imagegraft:graftUnfinished}) and
## removes nothing: finish it by a name on the image's own file system.  A journal is
## applied only when it matches the mark and no one who may not write the image could
## have written it: one that its group or others may write is not
## (@samp{imagegraft:journalUntrusted}).  Where it cannot be used (missing, unreadable,
## a copy's, stale, damaged), every call is refused with nothing written, and the message
## says what can be done; @code{help imagegraft} lists those identifiers.
##
## @code{imagegraft_atomic (@var{image})} only finishes what an atomic graft left, and
## writes nothing else: it is the one call that does so on a file system without locks,
## where no other does (@samp{imagegraft:graftUnfinished}), so it is for when nothing
## else grafts the image.  Where no journal can be used, it reads the model section, and
## removes the mark when the section holds its old or its new bytes whole; otherwise the
## refusal stands.  With no mark, it removes what a graft cut off before it marked the
## image left, and finishes a journal left by imagegraft 0.3.x beside @var{image}, which
## no other call does: run it by the name the graft was made through.  A 0.3.x journal
## that 0.3.x would not have trusted is passed over, and never blocks it.
##
## @code{imagegraft_atomic (@var{image}, [], "discard")} does all that too, and where
## the refusal would stand, gives the record up: the mark is removed, and the journal when
## it is the image's own and can be read (one that cannot is left, and said so); the
## model section is left as it is, which may be partly written.  A journal that could not
## be read is looked for once more first, and one found then finishes the graft; a region
## past the end of an image rebuilt shorter is given up too.  It warns
## @samp{imagegraft:givenUp}, saying what was thrown away, and @var{ok} is true.  Restore
## the image, or graft a model whole, after giving up the record of a torn one.  Any
## other third argument is the error @samp{imagegraft:badOption}.
##
## @var{msg} and @var{id} are as @code{imagegraft}'s, whose help lists every
## identifier; for a model named with @samp{.dlm}, whose file @file{@var{model}.dlm}
## ends in @samp{.dlm.dlm} and is not there, @var{msg} also says that the model's name is
## given without @samp{.dlm}.  Called without outputs, a refusal issues the warning
## @samp{imagegraft:refused}, and a graft prints nothing.  Ctrl-C that stops a call
## issues that warning with outputs too, and the call ends in Octave's interrupt with
## none assigned, as @code{imagegraft}'s does.  When the image holds a second stored
## section named @samp{model.dlm}, the warning @samp{imagegraft:secondSection} says so
## once, naming both entries: the first is the one grafted, as always.
##
## @seealso{imagegraft, imagegraft_check, imagegraft_extract, imagegraft_sections}
## @end deftypefn

function [ok, msg, id] = imagegraft_atomic (image, model, option)
  error ("imagegraft:notBuilt",
         "imagegraft_atomic: the compiled module imagegraft_atomic.mex is not beside this help file");
endfunction

## Tests, run by "pkg test imagegraft" and "test imagegraft_atomic"; the grafts into an
## image are among imagegraft's, beside the image they build.

%!warning <image .* cannot be opened for reading and writing: No such file or directory>
%! imagegraft_atomic (tempname (), "missing");
%!error <needs 1, 2 or 3 arguments> imagegraft_atomic ()
%!error id=imagegraft:badOption imagegraft_atomic (tempname (), [], "keep")
%!test
%! ## Only finishing what a graft left: a missing image is refused as a graft's is.
%! [ok, msg, id] = imagegraft_atomic (tempname ());
%! assert (ok, false);
%! assert (id, "imagegraft:imageUnopenable");
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_atomic ("boot.img", "net")
