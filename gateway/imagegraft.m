% -*- texinfo -*-
% @deftypefn  {} {} imagegraft (@var{image}, @var{model})
% @deftypefnx {} {[@var{ok}, @var{msg}] =} imagegraft (@var{image}, @var{model})
% Graft the model file @file{@var{model}.dlm} into the boot image @var{image}, in place.
%
% The model's bytes overwrite the start of the image's first stored section named
% @samp{model.dlm}.  Every other byte of the image stays as it was and the image keeps
% its length; the section table, and with it the section's recorded length, is not
% rewritten.  A refused graft changes nothing at all.
%
% @var{image} is the path of the image, used as given.  @var{model} is the model's name:
% @samp{.dlm} is appended to it, so @code{net} names the file @file{net.dlm} and
% @code{net.dlm} the file @file{net.dlm.dlm}.  A name without a directory is opened in
% the current directory.
%
% Outputs:
% @table @var
% @item ok
% true when the model was grafted, false when the graft was refused.
% @item msg
% empty after a graft; otherwise the reason, naming the file, the check and the sizes
% involved.
% @end table
%
% Called without outputs, a refused graft issues the warning @samp{imagegraft:refused}
% with the reason, and a graft prints nothing.
%
% A graft is refused, with nothing written, when:
% @itemize
% @item the image cannot be opened for reading and writing, or its length cannot be had;
% @item another graft, or a program run under @command{flock}, holds the image's lock for
% longer than 5 seconds;
% @item the image is not an image: its header lacks the signature @samp{RTTa02}, its
% header length is not 24, its section table is empty, malformed, outside the file or
% not of format 3;
% @item it has no stored section named @samp{model.dlm};
% @item the model file cannot be opened or read whole, is a pipe, is empty, or is longer
% than the model section;
% @item the image ends before the model's last byte would land (a truncated image), or
% the model would overwrite the image's own section table.
% @end itemize
% A model of up to 16 MiB is read whole before anything is written.  A longer one is
% copied piece by piece; should it fail partway, or should the write itself fail,
% @var{ok} is false and @var{msg} says that the section may be partly written and how
% many bytes were written.  Nothing outside the model section is ever written.
%
% The graft holds an exclusive @code{flock} on the image while it reads and writes it, so
% grafts into one image never mix, and a program run under @code{flock -s} on the image
% sees one model whole.
%
% Errors and warnings, by identifier:
% @table @samp
% @item imagegraft:refused
% the warning of a refused graft called without outputs.
% @item imagegraft:notText
% an argument is not a row of characters.
% @item imagegraft:zeroInText
% an argument holds a zero character, which no file name can.
% @item imagegraft:outputs
% more than two outputs are asked for.
% @item imagegraft:notAnImage
% raised by @code{imagegraft_sections} for a file that is not an image.
% @item imagegraft:unreadable
% raised by @code{imagegraft_sections} for an image that cannot be opened or read.
% @item imagegraft:notBuilt
% the compiled module is missing beside this help file.
% @end table
% A wrong number of arguments is an error without an identifier, "Function 'imagegraft'
% needs 2 arguments".
%
% Example:
% @example
% @group
% [ok, msg] = imagegraft ("boot.img", "models/net")   # grafts models/net.dlm
% imagegraft ("boot.img", "net")                      # warns if refused
% @end group
% @end example
% @seealso{imagegraft_sections}
% @end deftypefn

function [ok, msg] = imagegraft (image, model)
  error ("imagegraft:notBuilt",
         "imagegraft: the compiled module imagegraft.mex is not beside this help file");
end
