## -*- texinfo -*-
## @deftypefn  {} {} imagegraft (@var{image}, @var{model})
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft (@var{image}, @var{model})
## imagegraft: graft @file{@var{model}.dlm} into the boot image @var{image}, in place.
##
## The model's bytes overwrite the start of the image's first stored section named
## @samp{model.dlm}.  Every other byte of the image stays as it was and the image keeps
## its length; the section table, and with it the section's recorded length, is not
## rewritten.  A refused graft changes nothing at all.
##
## @var{image} is the path of the image, used as given.  @var{model} is the model's name:
## @samp{.dlm} is appended to it, so @code{net} names the file @file{net.dlm} and
## @code{net.dlm} the file @file{net.dlm.dlm}.  A name without a directory is opened in
## the current directory.  In both, @file{~} or @file{~/} at the start stands for the home
## folder and @file{~@var{user}/} for that user's, as in Octave's own file functions.
## Paths in any characters work, up to the system's limit on a path (4096 bytes on
## Linux); a longer one is refused with the system's "File name too long".
##
## Outputs:
## @table @var
## @item ok
## true when the model was grafted, false when the graft was refused.
## @item msg
## empty after a graft; otherwise the reason, naming the file, the check and the sizes
## involved.
## @item id
## empty after a graft; otherwise the identifier of the kind of refusal, listed below,
## so that a script can tell one worth retrying (@samp{imagegraft:imageLocked}) from one
## that is not, and one that wrote nothing from one that may have written part of the
## model section.
## @end table
##
## Called without outputs, a refused graft issues the warning @samp{imagegraft:refused}
## with the reason, and a graft prints nothing; @code{warning ("error",
## "imagegraft:refused")} turns the warning into an error.  A graft stopped by Ctrl-C
## issues that warning with outputs too, once, and then ends in Octave's own interrupt,
## as Ctrl-C ends any statement: none of the outputs is assigned, not even @var{ok}, so
## the warning is what says how much was written (nothing, or that the model section
## may be partly written).  A Ctrl-C that comes once the graft has run to its end (as
## it syncs the image, say) stops nothing: the call returns its outputs, and Octave
## handles the interrupt after it, as after any function, which may end the statement
## before every output is assigned.
##
## A graft is refused, with nothing written, when:
## @itemize
## @item the image cannot be opened for reading and writing, or its length cannot be had;
## @item another graft, or a program run under @command{flock}, holds the image's lock for
## longer than 5 seconds;
## @item the image is not an image: its header lacks the signature @samp{RTTa02}, its
## header length is not 24, its section table is empty, malformed, outside the file or
## not of format 3;
## @item it has no stored section named @samp{model.dlm};
## @item the model file cannot be opened or read whole, is a pipe, is empty, or is longer
## than the model section;
## @item the image ends before the model's last byte would land (a truncated image), or
## the model would overwrite the image's own section table.
## @end itemize
## Every failed system call is named in @var{msg} with its error
## (@samp{Input/output error}, @samp{No space left on device}).
## A model of up to 16 MiB is read through to its end before anything is written, then
## copied piece by piece through one 64 KiB buffer; a longer one is copied straight
## away.  A model that is no regular file (a block device) is held whole, so that what is
## written is what was read; a file whose length cannot be had, as those the kernel
## makes in @file{/proc} as they are read, is refused.  The section table is never read
## whole either: its names are read through one 64 KiB window as they are walked, so a
## graft takes about 136 KiB of memory at any size, whatever length an image's header
## claims for its table.  Should the copy fail
## partway, or should the write itself fail, @var{ok} is false and @var{msg} says that
## the section may be partly written and how many bytes were written.  Nothing outside
## the model section is ever written.
##
## The graft holds an exclusive @code{flock} on the image while it reads and writes it, so
## grafts into one image never mix, and a program run under @code{flock -s} on the image
## sees one model whole.  The image is measured only once the lock is granted, and when
## the holder before replaced it by a rename, as editors and build tools do, the graft
## locks and writes the file now at the path.  A shared lock is let in beside another
## even while a graft waits, so readers that overlap without a gap for 5 seconds keep
## the graft out: it is refused, and worth a retry once they are done.  On a file system
## that has no locks the graft goes ahead unlocked.
##
## Every module answers a session with closed standard descriptors as any other: none of
## its files is ever opened on descriptor 0, 1 or 2, so nothing written there lands in
## the image or in an extract's output.  Should memory run out during a call, the error
## is @samp{imagegraft:noMemory}, and the session goes on.
##
## A graft that is killed, or cut off by a power loss, leaves the model section partly
## written.  @code{imagegraft_atomic} grafts so that it never does: it keeps the bytes the
## model overwrites in a journal beside the image, and marks the image file itself (its
## extended attribute @samp{user.imagegraft.journal}, naming the journal) until the graft
## is durable.  Every imagegraft function, this one included, first reads that mark, and
## where there is one, finishes the graft from the journal it names and warns
## @samp{imagegraft:recovered}: the blocks that do not hold their old bytes get them back,
## or, when every block already holds its new bytes, the graft is kept; then the mark and
## the journal are removed.  The mark moves with the file, so a call by any name of the
## image finds it; an image without one holds no unfinished graft.  (A name that shows
## no extended attributes, as a FUSE view does, cannot read it: beside a journal of the
## image, such a call is refused, @samp{imagegraft:graftUnfinished}.)
##
## The identifiers of refused grafts.  Exactly fourteen say that the model section may
## be partly written: five after a graft that failed partway
## (@samp{imagegraft:modelFailedMidway}, @samp{imagegraft:stoppedMidway},
## @samp{imagegraft:writeFailed}, @samp{imagegraft:syncFailed},
## @samp{imagegraft:closeFailed}), @samp{imagegraft:undoFailed} after an atomic graft
## whose roll-back failed too, and eight that find an unfinished atomic graft and leave it
## as it is (@samp{imagegraft:journalUnreadable}, @samp{imagegraft:journalUntrusted},
## @samp{imagegraft:journalStale}, @samp{imagegraft:journalDamaged},
## @samp{imagegraft:journalMissing}, @samp{imagegraft:journalElsewhere},
## @samp{imagegraft:markDamaged} and @samp{imagegraft:recoveryFailed}).  After every
## other one, nothing was written, or what was written was put back.  Of those eight, all
## but the last write nothing, and their message says what can be done:
## @code{imagegraft_atomic (@var{image})} removes the record when the model section holds
## its old or new bytes whole; otherwise restore the image, or give the record up with
## @code{imagegraft_atomic (@var{image}, [], "discard")}.
## @code{imagegraft_check} answers with the same identifiers, and
## @code{imagegraft_extract} with those of the image and its own:
## @table @samp
## @item imagegraft:imageUnopenable
## the image cannot be opened for reading and writing (missing, a folder, not writable).
## @item imagegraft:imageUnopenableToRead
## the image cannot be opened for reading (extract).
## @item imagegraft:imageUnmeasurable
## the image's length cannot be had (a pipe, say).
## @item imagegraft:imageLocked
## another graft or program held the image's lock for longer than 5 seconds: worth a retry.
## @item imagegraft:lockFailed
## taking the image's lock failed.
## @item imagegraft:imageReplaced
## the image's path kept naming another file each time its lock was granted.
## @item imagegraft:stopped
## Ctrl-C stopped the call before anything was written (the call then ends in Octave's
## interrupt, with its warning).
## @item imagegraft:imageTooShort
## the file is shorter than an image's header.
## @item imagegraft:imageUnreadable
## reading the image's header failed.
## @item imagegraft:notAnImage
## the header lacks the signature @samp{RTTa02}.
## @item imagegraft:wrongHeaderLength
## the header's length is not 24.
## @item imagegraft:emptyTable
## the header gives the section table no length.
## @item imagegraft:tableTooShort
## the section table is too short to hold its own fields.
## @item imagegraft:tableOutsideImage
## the section table lies past the end of the file.
## @item imagegraft:tableUnobtainable
## no memory for the section table.
## @item imagegraft:tableUnreadable
## reading the section table failed, or a name in it is longer than the memory at hand.
## @item imagegraft:wrongFormatByte
## the section table is not of format 3.
## @item imagegraft:tableMalformed
## an entry of the section table, or its name, lies outside the table.
## @item imagegraft:noModelSection
## the image has no stored section named @samp{model.dlm}.
## @item imagegraft:modelUnopenable
## the model file, @var{model} with @samp{.dlm} appended, is missing or cannot be opened.
## @code{imagegraft_check} and @code{imagegraft_atomic} add, for a missing file whose name
## ends in @samp{.dlm.dlm}, that the model's name is given without @samp{.dlm}.
## @item imagegraft:modelNotAFile
## the model is a pipe or a socket.
## @item imagegraft:modelUnmeasurable
## the model's length cannot be had.
## @item imagegraft:modelTooLarge
## the model is longer than the model section.
## @item imagegraft:modelEmpty
## the model file is empty.
## @item imagegraft:modelUnreadable
## reading the model failed before anything was written.
## @item imagegraft:sectionOutsideImage
## the image ends before the model's last byte would land (a truncated image).
## @item imagegraft:modelOverlapsTable
## the model would overwrite the image's own section table.
## @item imagegraft:modelTooLongToHold
## the model is no regular file and longer than 16 MiB.
## @item imagegraft:bufferUnobtainable
## no memory to copy through.
## @item imagegraft:modelShortRead
## the model yielded fewer bytes than its length before anything was written.
## @item imagegraft:modelFailedMidway
## the model failed or shrank partway through the copy: @strong{may be partly written}.
## @item imagegraft:stoppedMidway
## Ctrl-C stopped the copy partway: @strong{may be partly written}.
## @item imagegraft:writeFailed
## writing the image failed (a full disk, say): @strong{may be partly written}.
## @item imagegraft:syncFailed
## making the write durable failed: @strong{may be partly written}.
## @item imagegraft:closeFailed
## closing the image reported a failed write: @strong{may be partly written}.
## @item imagegraft:outputExists
## (@code{imagegraft_extract}) @var{out} exists and @qcode{"f"} was not given.
## @item imagegraft:outputIsImage
## (@code{imagegraft_extract}) @var{out} names the image itself.
## @item imagegraft:outputNotAFile
## (@code{imagegraft_extract}) @var{out} names no regular file (a device, a pipe, a socket
## or a folder), which is never replaced, @qcode{"f"} or not.
## @item imagegraft:outputUnwritable
## (@code{imagegraft_extract}) @var{out} cannot be made or named.
## @item imagegraft:outputFolderUnwritable
## (@code{imagegraft_extract}) @var{out} cannot be made in its folder (not writable, no such folder).
## @item imagegraft:outputWriteFailed
## (@code{imagegraft_extract}) writing @var{out} failed; no file was left.
## @item imagegraft:outputUnsynced
## (@code{imagegraft_extract}) @var{out} is whole and in place, but making it durable failed.
## @item imagegraft:sectionUnreadable
## (@code{imagegraft_extract}, @code{imagegraft_check} with @qcode{"verify"}) reading the
## model section failed.
## @item imagegraft:journalUnwritable
## (@code{imagegraft_atomic}) the journal cannot be made, written or synced in the image's
## folder (not writable, a full disk, a name too long), or the image's mark not made
## durable: nothing was written.
## @item imagegraft:journalUnreadable
## the journal the image's mark names cannot be read; it is left as it is: @strong{may be partly written}.
## It cannot be opened (a folder on the way the caller may not search, no descriptor
## left) or read, or reading the image's header and table to check them against it
## failed; the message names the place and the error.
## @item imagegraft:journalUntrusted
## the journal the image's mark names could have been written by someone who may not write the image: @strong{may be partly written}.
## It is owned by another user than the one the mark names (and not root), has a second
## name, or is writable by its group or by others (a graft makes it writable by its owner
## alone): it is not applied, nothing is written, and the message names its owner.
## @item imagegraft:journalStale
## the journal the mark names was made for the image as it was laid out then (a rebuilt image): @strong{may be partly written}.
## Its length, header or section table differ, or blocks hold neither their old bytes
## nor their new ones; it is kept and nothing is written.
## @item imagegraft:journalDamaged
## the journal the mark names is damaged and cannot give the old bytes the image needs: @strong{may be partly written}.
## It is kept and nothing is written; the message says what is known (which blocks hold
## new bytes, whether their old ones are whole) and what can be done.
## @item imagegraft:journalKept
## the image is whole (as before the graft, or with it), but its mark could not be
## removed: the next call by a user who may write the image removes it.  From
## @code{imagegraft_atomic}: the graft failed and was undone, and only its mark is left.
## @item imagegraft:journalMissing
## the image carries the mark of an unfinished atomic graft whose journal cannot be found, or does not match it: @strong{may be partly written}.
## The journal was removed, or its folder renamed; the message says where it was made.
## @item imagegraft:journalElsewhere
## the journal the mark names is another file's: the image is a copy (@command{cp -a}), or was moved from another file system: @strong{may be partly written}.
## That journal belongs to the original and is never touched: finish the graft there and
## copy the image again.
## @item imagegraft:markDamaged
## the image carries a mark of an unfinished atomic graft that cannot be read: @strong{may be partly written}.
## A mark left by imagegraft 0.3.x is one: @code{imagegraft_atomic (@var{image})}
## finishes its journal.  So is a look for the mark that failed (the message says that
## whether the image carries one cannot be read, and the error).
## @item imagegraft:graftUnfinished
## the image holds an unfinished atomic graft, but the caller cannot open it for writing
## to finish it (whoever may write it can), or its file system has no locks, so that only
## @code{imagegraft_atomic (@var{image})} finishes it; or the name it was called by shows
## no extended attributes (a FUSE view, a network share), so that the mark cannot be
## read, beside a journal of this very file: finish it by a name on the image's own file
## system.
## @item imagegraft:recoveryFailed
## rolling back an unfinished atomic graft failed; its mark and journal are kept: @strong{may be partly written}.
## @item imagegraft:undone
## (@code{imagegraft_atomic}) the graft failed or was stopped once it began writing, and
## was rolled back: the image is as it was.
## @item imagegraft:undoFailed
## (@code{imagegraft_atomic}) the graft failed, and so did its roll-back: @strong{may be partly written}.
## The mark and the journal are kept, and the next call on the image rolls it back.
## @item imagegraft:commitUnsynced
## (@code{imagegraft_atomic}) the graft was made and its mark removed, but the removal
## could not be made durable: after a power loss the next call may find the mark again.
## @item imagegraft:locksUnsupported
## (@code{imagegraft_atomic}) the image's file system has no locks, which an atomic graft
## needs: nothing was written.
## @item imagegraft:markUnsupported
## (@code{imagegraft_atomic}) the image cannot carry the mark of an atomic graft: its file
## system keeps no user extended attributes (FAT, say), the journal's path is too long
## for the mark to hold (@samp{File name too long}), or setting the mark failed.
## Nothing was written.
## @item imagegraft:imageIsMountPoint
## (@code{imagegraft_atomic}) the image's name is a mount point (a file bind-mounted over
## it), where its journal would lie on another file system than the image: nothing was
## written.
## @item imagegraft:imageMoved
## (@code{imagegraft_atomic}) the image, or a folder on its path, was renamed or replaced
## as the graft began, before its mark was set, so that its journal would not lie beside
## it: nothing was written.
## @item imagegraft:modelDiffers
## (@code{imagegraft_check} with @qcode{"verify"}) the model section does not start with
## the model's bytes; @var{msg} says where the first byte that differs lies, in the model
## and in the image.
## @item imagegraft:tailNotZero
## (@code{imagegraft_check} with @qcode{"verify"} and @qcode{"fill"}) the model section
## starts with the model's bytes, but the rest of it is not zero; @var{msg} says where.
## @end table
##
## Errors and warnings, by identifier:
## @table @samp
## @item imagegraft:refused
## the warning of a refused graft called without outputs.
## @item imagegraft:notText
## an argument is not a row of characters.
## @item imagegraft:zeroInText
## an argument holds a zero character, which no file name can.
## @item imagegraft:outputs
## more than three outputs are asked for.
## @item imagegraft:notAnImage
## raised by @code{imagegraft_sections} for a file that is not an image.
## @item imagegraft:unreadable
## raised by @code{imagegraft_sections} for an image that cannot be opened or read.
## @item imagegraft:stopped
## raised by @code{imagegraft_sections} when Ctrl-C ended its wait for the image's lock.
## @item imagegraft:unfinished
## raised by @code{imagegraft_sections} for an image whose unfinished atomic graft could
## not be rolled back (see @samp{imagegraft:journalStale} and the others above).
## @item imagegraft:recovered
## the warning of a call that finished an unfinished atomic graft before it began.
## @item imagegraft:secondSection
## the warning of @code{imagegraft_check} and @code{imagegraft_atomic} when the image
## holds a second stored section named @samp{model.dlm}: the first is the one grafted.
## @item imagegraft:givenUp
## the warning of @code{imagegraft_atomic (@var{image}, [], "discard")} when it gave up
## the record of an unfinished atomic graft: it says what was thrown away, and that the
## model section may be partly written.
## @item imagegraft:badOption
## raised by @code{imagegraft_atomic} for a third argument other than @qcode{"discard"}
## after @code{[]}, by @code{imagegraft_extract} for one other than @qcode{"f"}, and by
## @code{imagegraft_check} for one other than @qcode{"verify"}, or a fourth other than
## @qcode{"fill"}.
## @item imagegraft:internal
## the call failed inside imagegraft for a reason no other identifier names: a fault of
## imagegraft's own, worth a report.
## @item imagegraft:noMemory
## memory ran out during the call.
## @item imagegraft:notBuilt
## the compiled module is missing beside this help file.
## @end table
## A wrong number of arguments is an error without an identifier, "Function 'imagegraft'
## needs 2 arguments".
##
## Example:
## @example
## @group
## [ok, msg] = imagegraft ("boot.img", "models/net")   # grafts models/net.dlm
## imagegraft ("boot.img", "net")                      # net.dlm; warns if refused
## @end group
## @end example
## The model's name is given without @samp{.dlm}: @code{imagegraft ("boot.img",
## "net.dlm")} opens @file{net.dlm.dlm}.
## @seealso{imagegraft_atomic, imagegraft_check, imagegraft_extract, imagegraft_sections}
## @end deftypefn

function [ok, msg, id] = imagegraft (image, model)
  error ("imagegraft:notBuilt",
         "imagegraft: the compiled module imagegraft.mex is not beside this help file");
endfunction

## Tests, run by "pkg test imagegraft" and "test imagegraft", of imagegraft_check and
## imagegraft_extract too. Each test writes a small
## image: a 24-byte header, sections boot (16 bytes), model.dlm (32 bytes) and rootfs
## (8 bytes), then the section table.

%!function bytes = u32 (value)
%!  bytes = uint8 (mod (floor (double (value) ./ 256 .^ (0:3)), 256));
%!endfunction

%!function [image, dir] = test_image (name)
%!  dir = tempname ();
%!  mkdir (dir);
%!  image = fullfile (dir, name);
%!  names = {"boot", "model.dlm", "rootfs"};
%!  lengths = [16, 32, 8];
%!  data = uint8 (mod (0:sum (lengths) - 1, 251) + 1);
%!  table = zeros (1, 60 + 16 * numel (names), "uint8");
%!  table(3) = 3;
%!  table(4) = numel (names);
%!  table(49:52) = u32 (numel (table));
%!  for k = 1:numel (names)
%!    table(60 + 16 * (k - 1) + 1) = 32;
%!    table(60 + 16 * (k - 1) + (5:8)) = u32 (lengths(k));
%!    table = [table, uint8(names{k}), 0];
%!  endfor
%!  header = [u32(24), uint8("RTTa02"), 0, 0, u32(24 + numel (data)), u32(numel (table)), 0, 0, 0, 0];
%!  fid = fopen (image, "w");
%!  fwrite (fid, [header, data, table]);
%!  fclose (fid);
%!endfunction

%!function bytes = read_bytes (path)
%!  fid = fopen (path, "r");
%!  bytes = fread (fid, Inf, "uint8=>uint8")';
%!  fclose (fid);
%!endfunction

%!function write_bytes (path, bytes)
%!  fid = fopen (path, "w");
%!  fwrite (fid, bytes);
%!  fclose (fid);
%!endfunction

%!test
%! [image, dir] = test_image ("boot.img");
%! unwind_protect
%!   before = read_bytes (image);
%!   model = uint8 (200:219);
%!   write_bytes (fullfile (dir, "net.dlm"), model);
%!   [ok, msg] = imagegraft (image, fullfile (dir, "net"));
%!   assert (ok, true);
%!   assert (msg, "");
%!   expected = before;
%!   expected(24 + 16 + (1:20)) = model;
%!   assert (read_bytes (image), expected);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect

%!test
%! [image, dir] = test_image ("boot.img");
%! unwind_protect
%!   before = read_bytes (image);
%!   write_bytes (fullfile (dir, "big.dlm"), zeros (1, 33, "uint8"));
%!   [ok, msg] = imagegraft (image, fullfile (dir, "big"));
%!   assert (ok, false);
%!   assert (! isempty (strfind (msg, "33 bytes, larger than the model section")));
%!   assert (read_bytes (image), before);
%!   lastwarn ("");
%!   evalc ('imagegraft (image, fullfile (dir, "big"));');  # the warning, off the screen
%!   [text, id] = lastwarn ();
%!   assert (id, "imagegraft:refused");
%!   assert (text, ["imagegraft: " msg]);
%!   assert (read_bytes (image), before);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect

## imagegraft_check and imagegraft_extract, on the same image.
%!test
%! [image, dir] = test_image ("boot.img");
%! unwind_protect
%!   before = read_bytes (image);
%!   write_bytes (fullfile (dir, "net.dlm"), uint8 (1:32));
%!   write_bytes (fullfile (dir, "big.dlm"), zeros (1, 33, "uint8"));
%!   [ok, msg, id] = imagegraft_check (image, fullfile (dir, "net"));
%!   assert ({ok, msg, id}, {true, "", ""});
%!   [ok, msg, id] = imagegraft_check (image, fullfile (dir, "big"));
%!   assert ({ok, id}, {false, "imagegraft:modelTooLarge"});
%!   assert (! isempty (strfind (msg, "33 bytes, larger than the model section")));
%!   assert (read_bytes (image), before);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect

%!test
%! [image, dir] = test_image ("boot.img");
%! unwind_protect
%!   before = read_bytes (image);
%!   out = fullfile (dir, "old.dlm");
%!   [ok, msg, id] = imagegraft_extract (image, out);
%!   assert ({ok, msg, id}, {true, "", ""});
%!   assert (read_bytes (out), before(24 + 16 + (1:32)));
%!   write_bytes (out, uint8 ([1 2 3]));
%!   [ok, msg, id] = imagegraft_extract (image, out);
%!   assert ({ok, id}, {false, "imagegraft:outputExists"});
%!   assert (read_bytes (out), uint8 ([1 2 3]));
%!   [ok, msg, id] = imagegraft_extract (image, out, "f");
%!   assert (ok, true, msg);
%!   assert (read_bytes (out), before(24 + 16 + (1:32)));
%!   [ok, msg, id] = imagegraft_extract (image, image, "f");
%!   assert ({ok, id}, {false, "imagegraft:outputIsImage"});
%!   assert (read_bytes (image), before);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect

%!warning <cannot be opened for reading and writing: No such file or directory>
%! imagegraft (tempname (), "missing");
%!error <needs 2 arguments> imagegraft ("boot.img")
%!error <image path \(argument 1\) must be a text> imagegraft (1, "net")
%!error <holds a zero character> imagegraft (["boot" char(0) ".img"], "net")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft ("boot.img", "net")

%!test
%! [image, dir] = test_image ("boot.img");
%! unwind_protect
%!   write_bytes (fullfile (dir, "big.dlm"), zeros (1, 33, "uint8"));
%!   [ok, msg, id] = imagegraft (image, fullfile (dir, "big"));
%!   assert ({ok, id}, {false, "imagegraft:modelTooLarge"});
%!   [ok, msg, id] = imagegraft (image, fullfile (dir, "missing"));
%!   assert ({ok, id}, {false, "imagegraft:modelUnopenable"});
%!   write_bytes (fullfile (dir, "net.dlm"), uint8 (1:20));
%!   [ok, msg, id] = imagegraft (image, fullfile (dir, "net"));
%!   assert ({ok, msg, id}, {true, "", ""});
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect

%!test
%! home = getenv ("HOME");
%! [image, dir] = test_image ("boot.img");
%! unwind_protect
%!   setenv ("HOME", dir);
%!   write_bytes (fullfile (dir, "net.dlm"), uint8 (1:20));
%!   [ok, msg] = imagegraft ("~/boot.img", "~/net");
%!   assert (ok, true, msg);
%! unwind_protect_cleanup
%!   setenv ("HOME", home);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect
