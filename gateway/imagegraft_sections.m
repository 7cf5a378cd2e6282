% -*- texinfo -*-
% @deftypefn  {} {@var{s} =} imagegraft_sections (@var{image})
% @deftypefnx {} {[@var{s}, @var{info}] =} imagegraft_sections (@var{image})
% List the sections of the boot image @var{image}: every entry of its section table,
% where its bytes lie, and which one a graft would write.
%
% @var{s} is a 1-by-N struct array, one element per entry of the table, in order, with
% the fields:
% @table @code
% @item index
% the entry's place in the table, counted from 0: @code{s(k).index == k - 1}.
% @item name
% the section's name.  Bytes that are not valid UTF-8, control characters and the
% backslash are shown as @samp{\xHH}.
% @item flags
% the entry's flag byte; a section is stored when flag 0x20 is set and its length is not 0.
% @item stored
% true when the section's bytes are in the image.
% @item offset
% where its bytes begin in the image; empty when it is not stored.
% @item length
% its length in bytes.
% @item isModelSection
% true for the entry a graft writes into: the first stored section named
% @samp{model.dlm}.
% @item truncated
% true when a stored section runs past the end of the image.
% @end table
%
% @var{info} is a struct with the fields @code{image}, @code{imageLength},
% @code{headerLength}, @code{tableOffset}, @code{tableLength}, @code{formatByte},
% @code{sectionCount}, @code{modelSection} (the index of the model section, empty when
% there is none), @code{modelRoom} (the longest model a graft would take) and
% @code{problem} (why the listing stopped before the last entry, empty when it did not).
%
% The image is only read, under a shared lock.  An image that is not an image raises
% the error @samp{imagegraft:notAnImage}; one that cannot be opened or read raises
% @samp{imagegraft:unreadable}, with the same message as @command{imagegraft list}.
% Arguments are checked as @code{imagegraft} checks them (@samp{imagegraft:notText},
% @samp{imagegraft:zeroInText}, @samp{imagegraft:outputs}).
%
% Example:
% @example
% @group
% [s, info] = imagegraft_sections ("boot.img");
% m = s([s.isModelSection]);
% printf ("%s at %d, %d bytes\n", m.name, m.offset, m.length);
% @end group
% @end example
% @seealso{imagegraft}
% @end deftypefn

function [s, info] = imagegraft_sections (image)
  error ("imagegraft:notBuilt",
         "imagegraft_sections: the compiled module imagegraft_sections.mex is not beside this help file");
end
