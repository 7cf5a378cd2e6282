## -*- texinfo -*-
## @deftypefn  {} {} imagegraft_extract (@var{image}, @var{out})
## @deftypefnx {} {} imagegraft_extract (@var{image}, @var{out}, "f")
## @deftypefnx {} {[@var{ok}, @var{msg}, @var{id}] =} imagegraft_extract (@dots{})
## imagegraft: copy the model section of the boot image @var{image} into @var{out}.
##
## It holds the model the image has, to keep before grafting another.
##
## The image is only read.  An @var{out} that exists is replaced only when the third
## argument is @qcode{"f"}: unlike @code{copyfile}, which replaces a file unasked, it
## keeps the file otherwise and says so.  An @var{out} that names the image
## itself, by any name or link, is refused.  The file is made whole out of sight, synced
## and then given its name, so a refused or failed extract leaves no file behind and an
## old @var{out} as it was.  A new @var{out} takes the image's permission bits less the
## umask; one replaced keeps its own.  @file{~} or @file{~/} at the start of a path stands
## for the home folder, @file{~@var{user}/} for that user's.
##
## @var{ok} is true when every byte was written; @var{msg} and @var{id} are then empty,
## and otherwise say why not (@samp{imagegraft:outputExists},
## @samp{imagegraft:outputIsImage}, @samp{imagegraft:noModelSection}, ...).  Called without
## outputs, a refusal issues the warning @samp{imagegraft:refused}.  Ctrl-C that stops
## an extract issues that warning with outputs too, leaves no @var{out}, and the call ends
## in Octave's interrupt with no output assigned, as @code{imagegraft}'s does.
##
## @seealso{imagegraft, imagegraft_atomic, imagegraft_check, imagegraft_sections, copyfile}
## @end deftypefn

function [ok, msg, id] = imagegraft_extract (image, out, force)
  error ("imagegraft:notBuilt",
         "imagegraft_extract: the compiled module imagegraft_extract.mex is not beside this help file");
endfunction

## Tests, run by "pkg test imagegraft" and "test imagegraft_extract"; the extracts from
## an image are among imagegraft's, beside the image they build.

%!warning <image .* cannot be opened for reading: No such file or directory>
%! imagegraft_extract (tempname (), tempname ());
%!error <needs 2 or 3 arguments> imagegraft_extract ("boot.img")
%!error <must be "f"> imagegraft_extract ("boot.img", "out.dlm", "x")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft_extract ("boot.img", "out.dlm")
