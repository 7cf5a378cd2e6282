% -*- texinfo -*-
% @deftypefn  {} {} imagegraft_extract (@var{image}, @var{out})
% @deftypefnx {} {} imagegraft_extract (@var{image}, @var{out}, "f")
% @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_extract (@dots{})
% Copy the model section of the boot image @var{image} into the file @var{out}: the
% model it holds, to keep before grafting another.
%
% The image is only read.  An @var{out} that exists is replaced only when the third
% argument is @qcode{"f"}, as with @code{copyfile}; an @var{out} that names the image
% itself, by any name or link, is refused.  The file is made whole out of sight, synced
% and then given its name, so a refused or failed extract leaves no file behind and an
% old @var{out} as it was.  A new @var{out} takes the image's permission bits less the
% umask; one replaced keeps its own.  @file{~} or @file{~/} at the start of a path stands
% for the home folder.
%
% @var{ok} is true when every byte was written; @var{msg} and @var{id} are then empty,
% and otherwise say why not (@samp{imagegraft:outputExists},
% @samp{imagegraft:outputIsImage}, @samp{imagegraft:noModelSection}, ...).  Called without
% outputs, a refusal issues the warning @samp{imagegraft:refused}.
%
% @seealso{imagegraft, imagegraft_check, imagegraft_sections, copyfile}
% @end deftypefn

function [ok, msg, id] = imagegraft_extract (image, out, force)
  error ("imagegraft:notBuilt",
         "imagegraft_extract: the compiled module imagegraft_extract.mex is not beside this help file");
end

## Tests, run by "pkg test imagegraft" and "test imagegraft_extract". Each test writes a
## small image: a 24-byte header, sections boot (16 bytes), model.dlm (32 bytes) and
## rootfs (8 bytes), then the section table.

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

%!error <needs 2 or 3 arguments> imagegraft_extract ("boot.img")
%!error <must be "f"> imagegraft_extract ("boot.img", "out.dlm", "x")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_extract ("boot.img", "out.dlm")
