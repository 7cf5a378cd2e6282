% The demo's part in Octave: run by scripts/demo from the sample directory
% (build/demo/sample, the modules one folder up) with the model section's offset and
% its length.
args = argv ();
start = str2double (args{1});
section = str2double (args{2});
% The modules just built are the ones shown, even where the Debian package has put a
% copy in Octave's own folders.
warning ("off", "Octave:shadowed-function");
printf (">> addpath (\"..\")\n");
addpath ("..");

function bytes = file_bytes (path)
  fid = fopen (path, "r");
  bytes = fread (fid, Inf, "uint8=>uint8");
  fclose (fid);
endfunction

printf ("\n>> imagegraft (\"boot.img\", \"sample\")    %% grafts sample.dlm; prints nothing\n");
before = file_bytes ("boot.img");
model = file_bytes ("sample.dlm");
imagegraft ("boot.img", "sample");
after = file_bytes ("boot.img");
written = start + 1 : start + numel (model);
outside = true (size (after));
outside(written) = false;
if (isequal (after(written), model) && isequal (after(outside), before(outside)))
  printf ("   the %d bytes at offsets %d to %d now hold sample.dlm; no other byte changed\n",
          numel (model), start, start + numel (model) - 1);
endif
printf ("   the image is %d bytes, as before; the model section runs from %d to %d,\n",
        numel (after), start, start + section - 1);
printf ("   and its last %d bytes keep their old content\n", section - numel (model));

printf ("\n>> [s, info] = imagegraft_sections (\"boot.img\");\n");
[s, info] = imagegraft_sections ("boot.img");
printf (">> {s.name}\n");
{s.name}
printf (">> m = s([s.isModelSection]);\n");
m = s([s.isModelSection]);
printf (">> [m.offset, m.length, info.modelRoom]\n");
[m.offset, m.length, info.modelRoom]

printf ("\n>> [ok, msg] = imagegraft (\"boot.img\", \"large\")\n");
[ok, msg] = imagegraft ("boot.img", "large")
if (isequal (file_bytes ("boot.img"), after))
  printf ("   the image is byte for byte unchanged\n");
endif

printf ("\n>> imagegraft (\"boot.img\", \"large\")     %% no outputs: a refusal is a warning\n");
fflush (stdout);
warning ("off", "backtrace");
imagegraft ("boot.img", "large");
fflush (stderr);

printf ("\n>> imagegraft (\"boot.img\")\n");
try
  imagegraft ("boot.img");
catch err
  printf ("error: %s\n", strtrim (err.message));
end_try_catch
