% -*- texinfo -*-
% @deftypefn  {} {} imagegraft_check (@var{image}, @var{model})
% @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_check (@var{image}, @var{model})
% Check that the model file @file{@var{model}.dlm} would graft into the boot image
% @var{image}, without writing anything.
%
% Makes every check that @code{imagegraft (@var{image}, @var{model})} makes, on the same
% files named the same way (@samp{.dlm} is appended to @var{model}; @file{~} or
% @file{~/} at the start of either stands for the home folder): the image is opened for
% reading and writing as the graft opens it, but under a shared lock, and never written;
% the model is read through to its end.  @var{ok} is true exactly when the graft would
% be made now.
%
% @var{msg} and @var{id} are empty when it would; otherwise @var{msg} says why not in
% the words of @code{imagegraft}, and @var{id} names the kind of refusal, as
% @code{imagegraft}'s third output does (@samp{imagegraft:modelTooLarge},
% @samp{imagegraft:imageLocked}, ...).  Called without outputs, a refusal issues the
% warning @samp{imagegraft:refused}, and a model that fits prints nothing.
%
% @seealso{imagegraft, imagegraft_extract, imagegraft_sections}
% @end deftypefn

function [ok, msg, id] = imagegraft_check (image, model)
  error ("imagegraft:notBuilt",
         "imagegraft_check: the compiled module imagegraft_check.mex is not beside this help file");
end

## Tests, run by "pkg test imagegraft" and "test imagegraft_check". Each test writes a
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

%!warning <model file .* cannot be opened>
%! [image, dir] = test_image ("boot.img");
%! unwind_protect
%!   imagegraft_check (image, fullfile (dir, "missing"));
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (dir, "s");
%! end_unwind_protect
%!error <needs 2 arguments> imagegraft_check ("boot.img")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_check ("boot.img", "net")
