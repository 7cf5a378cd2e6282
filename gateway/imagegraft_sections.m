## -*- texinfo -*-
## @deftypefn  {} {@var{s} =} imagegraft_sections (@var{image})
## @deftypefnx {} {[@var{s}, @var{info}] =} imagegraft_sections (@var{image})
## imagegraft: list the sections of the boot image @var{image}.
##
## They are every entry of its section table, where its bytes lie, and which one a
## graft would write.
##
## @var{s} is a 1-by-N struct array, one element per entry of the table, in order, with
## the fields:
## @table @code
## @item index
## the entry's place in the table, counted from 0: @code{s(k).index == k - 1}.
## @item name
## the section's name.  Bytes that are not valid UTF-8, control characters and the
## backslash are shown as @samp{\xHH}.
## @item flags
## the entry's flag byte; a section is stored when flag 0x20 is set and its length is not 0.
## @item stored
## true when the section's bytes are in the image.
## @item offset
## where its bytes begin in the image; empty when it is not stored.
## @item length
## its length in bytes.
## @item isModelSection
## true for the entry a graft writes into: the first stored section named
## @samp{model.dlm}.
## @item truncated
## true when a stored section runs past the end of the image.
## @end table
##
## @var{info} is a struct with the fields @code{image}, @code{imageLength},
## @code{headerLength}, @code{tableOffset}, @code{tableLength}, @code{formatByte},
## @code{sectionCount}, @code{modelSection} (the index of the model section, empty when
## there is none), @code{modelRoom} (the longest model a graft would take) and
## @code{problem} (why the listing stopped before the last entry, empty when it did not).
##
## The image is only read, under a shared lock, once an unfinished atomic graft found
## beside it is rolled back (see @code{imagegraft_atomic}).  An image that is not an
## image raises the error @samp{imagegraft:notAnImage}; one that cannot be opened or
## read raises @samp{imagegraft:unreadable}, and one whose unfinished graft cannot be
## rolled back @samp{imagegraft:unfinished}, with the same message as
## @command{imagegraft list}.
## Ctrl-C while it waits for another program's lock on the image ends the wait at once,
## with the error @samp{imagegraft:stopped}.  Should memory run out, the error is
## @samp{imagegraft:noMemory}.
## Arguments are checked as @code{imagegraft} checks them (@samp{imagegraft:notText},
## @samp{imagegraft:zeroInText}, @samp{imagegraft:outputs}).
##
## Example, on the sample image that @command{scripts/demo} makes:
## @example
## @group
## [s, info] = imagegraft_sections ("boot.img");
## @{s.name@}
##   @result{} @{ boot, notes, model.dlm, rootfs @}
## m = s([s.isModelSection]);
## [m.offset, m.length, info.modelRoom]
##   @result{} 4120   1024   1024
## printf ("%s at %d, %d bytes\n", m.name, m.offset, m.length);
## @end group
## @end example
## @seealso{imagegraft, imagegraft_atomic, imagegraft_check, imagegraft_extract}
## @end deftypefn

function [s, info] = imagegraft_sections (image)
  error ("imagegraft:notBuilt",
         "imagegraft_sections: the compiled module imagegraft_sections.mex is not beside this help file");
endfunction

## Tests, run by "pkg test imagegraft" and "test imagegraft_sections".

%!function bytes = u32 (value)
%!  bytes = uint8 (mod (floor (double (value) ./ 256 .^ (0:3)), 256));
%!endfunction

%!test
%! ## An image with sections boot (16 bytes), notes (not stored), model.dlm (32 bytes).
%! dir = tempname ();
%! mkdir (dir);
%! unwind_protect
%!   image = fullfile (dir, "boot.img");
%!   names = {"boot", "notes", "model.dlm"};
%!   flags = [32, 0, 32];
%!   lengths = [16, 8, 32];
%!   table = zeros (1, 60 + 16 * 3, "uint8");
%!   table(3:4) = [3, 3];
%!   table(49:52) = u32 (numel (table));
%!   for k = 1:3
%!     table(60 + 16 * (k - 1) + 1) = flags(k);
%!     table(60 + 16 * (k - 1) + (5:8)) = u32 (lengths(k));
%!     table = [table, uint8(names{k}), 0];
%!   endfor
%!   header = [u32(24), uint8("RTTa02"), 0, 0, u32(24 + 48), u32(numel (table)), 0, 0, 0, 0];
%!   fid = fopen (image, "w");
%!   fwrite (fid, [header, zeros(1, 48, "uint8"), table]);
%!   fclose (fid);
%!   [s, info] = imagegraft_sections (image);
%!   assert ({s.name}, names);
%!   assert ([s.index], 0:2);
%!   assert ([s.stored], [true, false, true]);
%!   assert ({s.offset}, {24, [], 40});
%!   assert ([s.length], lengths);
%!   assert ([s.isModelSection], [false, false, true]);
%!   assert ([info.tableOffset, info.tableLength, info.sectionCount], [72, numel(table), 3]);
%!   assert ([info.modelSection, info.modelRoom], [2, 32]);
%!   assert (isempty (info.problem));
%!   fid = fopen (fullfile (dir, "notes.txt"), "w");
%!   fputs (fid, repmat ("not an image ", 1, 4));
%!   fclose (fid);
%!   try
%!     imagegraft_sections (fullfile (dir, "notes.txt"));
%!     error ("no error raised");
%!   catch err
%!     assert (err.identifier, "imagegraft:notAnImage");
%!   end_try_catch
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect

%!error <cannot be opened for reading> imagegraft_sections (tempname ())
%!error <needs 1 argument> imagegraft_sections ()
%!error <must be a text> imagegraft_sections (42)
