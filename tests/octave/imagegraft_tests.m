% Tests of the imagegraft module in Octave. Each test makes its own sample image
% (boot.img with its model section at offset 4120, 1024 bytes long) and models
% (sample.dlm, 600 bytes; large.dlm, 1200 bytes) in a fresh directory.

%!function [dir, top] = sample_dir (name)
%!  ## Under the folder that run_tests.m removes when the tests end, however they end.
%!  root = getenv ("IMAGEGRAFT_TEST_ROOT");
%!  if (isempty (root))
%!    root = tempdir ();
%!  endif
%!  dir = tempname (root);
%!  top = dir;
%!  if (nargin > 0)
%!    dir = fullfile (dir, name);
%!  endif
%!  [status, out] = system (sprintf ('mkdir -p "%s"', dir));
%!  assert (status, 0, out);
%!  [status, out] = system (sprintf ('"%s" "%s"', getenv ("IMAGEGRAFT_SAMPLE_TOOL"), dir));
%!  assert (status, 0, out);
%!endfunction

%!function bytes = file_bytes (path)
%!  fid = fopen (path, "r");
%!  assert (fid >= 0, ["cannot open " path]);
%!  bytes = fread (fid, Inf, "uint8=>uint8");
%!  fclose (fid);
%!endfunction

%!function check_grafted (before, after, model, start)
%!  expected = before;
%!  expected(start + 1 : start + numel (model)) = model;
%!  assert (numel (after), numel (before));
%!  assert (isequal (after, expected));
%!endfunction

%!test
%! for args = {{}, {"a"}, {"a", "b", "c"}}
%!   try
%!     imagegraft (args{1}{:});
%!     error ("no error raised");
%!   catch err
%!     assert (strfind (err.message, "Function 'imagegraft' needs 2 arguments"));
%!   end_try_catch
%! endfor

%!test
%! ## The atomic graft leaves the same image, and no journal. A file at the journal's name
%! ## that no mark on the image names is never applied nor warned of: every call goes on,
%! ## the atomic graft under another name, and the file is left as it is.
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! journal = fullfile (dir, ".boot.img.imagegraft-journal");
%! before = file_bytes (image);
%! [ok, msg, id] = imagegraft_atomic (image, fullfile (dir, "sample"));
%! assert (ok, true, msg);
%! check_grafted (before, file_bytes (image), file_bytes (fullfile (dir, "sample.dlm")), 4120);
%! assert (exist (journal, "file"), 0);
%! fid = fopen (journal, "w");
%! fwrite (fid, uint8 (1:100));
%! fclose (fid);
%! lastwarn ("");
%! [ok, msg, id] = imagegraft (image, fullfile (dir, "large"));
%! assert (id, "imagegraft:modelTooLarge");
%! [ok, msg] = imagegraft_atomic (image, fullfile (dir, "sample"));
%! assert (ok, true, msg);
%! imagegraft_sections (image);
%! assert (lastwarn (), "");
%! assert (file_bytes (journal), uint8 (1:100)');
%! assert (glob (fullfile (dir, ".boot.img.imagegraft-journal*")), {journal});
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! ## An image with a second stored model.dlm: imagegraft_check and imagegraft_atomic warn
%! ## imagegraft:secondSection, naming both entries, and the first is grafted; imagegraft
%! ## answers as it always did.
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! [status, out] = system (sprintf ('"%s" --twice "%s"', getenv ("IMAGEGRAFT_SAMPLE_TOOL"), dir));
%! assert (status, 0, out);
%! before = file_bytes (image);
%! model = file_bytes (fullfile (dir, "sample.dlm"));
%! for call = {@imagegraft_check, @imagegraft_atomic, @imagegraft}
%!   lastwarn ("");
%!   [ok, msg, id] = call{1} (image, fullfile (dir, "sample"));
%!   assert (ok, true, msg);
%!   [note, wid] = lastwarn ();
%!   if (isequal (call{1}, @imagegraft))
%!     assert (wid, "");
%!   else
%!     assert (wid, "imagegraft:secondSection");
%!     assert (strfind (note, "second stored section named \"model.dlm\" (entry 4)"));
%!     assert (strfind (note, "entry 2 at offset 4120"));
%!   endif
%! endfor
%! check_grafted (before, file_bytes (image), model, 4120);

%!function cut_off (dir)
%!  ## An atomic graft of sample.dlm into boot.img killed once it wrote the model, at the
%!  ## image's data sync (the second fdatasync, the journal's being the first), as a crash
%!  ## there leaves it: the image marked and holding the new bytes, and its journal.
%!  octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%!  module = fileparts (which ("imagegraft_atomic"));
%!  graft = sprintf ("addpath ('%s'); imagegraft_atomic ('%s', '%s');", module, fullfile (dir, "boot.img"),
%!                   fullfile (dir, "sample"));
%!  status = system (sprintf (["strace -f -qq -o /dev/null -e trace=fdatasync " ...
%!                             "-e inject=fdatasync:signal=KILL:when=2 '%s' --no-history " ...
%!                             "--no-init-file --no-window-system --eval \"%s\" > /dev/null 2>&1"],
%!                            octave, graft));
%!  assert (status != 0, "the graft was not cut off");
%!  assert (exist (fullfile (dir, ".boot.img.imagegraft-journal"), "file"), 2);
%!endfunction

%!testif ; ! system ("strace -qq -o /dev/null true > /dev/null 2>&1")
%! ## An atomic graft cut off once it wrote the model: a call that can finish it from its
%! ## journal does, discard or not, and warns imagegraft:recovered. With its journal lost
%! ## and a byte of the model section neither old nor new, every call refuses the image,
%! ## and only imagegraft_atomic (IMAGE, [], "discard") gives the record up, warning
%! ## imagegraft:givenUp and leaving the section as it is.
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! journal = fullfile (dir, ".boot.img.imagegraft-journal");
%! before = file_bytes (image);
%! model = file_bytes (fullfile (dir, "sample.dlm"));
%! cut_off (dir);
%! lastwarn ("");
%! [ok, msg, id] = imagegraft_atomic (image, [], "discard");
%! assert (ok, true, msg);
%! [note, wid] = lastwarn ();
%! assert (wid, "imagegraft:recovered");
%! assert (strfind (note, "with that graft made"));
%! check_grafted (before, file_bytes (image), model, 4120);
%! assert (exist (journal, "file"), 0);
%!
%! fid = fopen (image, "w");
%! fwrite (fid, before);
%! fclose (fid);
%! cut_off (dir);
%! delete (journal);
%! fid = fopen (image, "r+");
%! fseek (fid, 4120 + 3, SEEK_SET);
%! fwrite (fid, uint8 (255 - bitor (before(4124), model(4))));
%! fclose (fid);
%! torn = file_bytes (image);
%! assert (! isequal (torn(4121:4720), before(4121:4720)) && ! isequal (torn(4121:4720), model));
%! [ok, msg, id] = imagegraft (image, fullfile (dir, "sample"));
%! assert (ok, false);
%! assert (id, "imagegraft:journalMissing");
%! assert (strfind (msg, journal));
%! assert (strfind (msg, "imagegraft_atomic (IMAGE, [], \"discard\")"));
%! [ok, msg, id] = imagegraft_atomic (image);
%! assert (ok, false);
%! assert (id, "imagegraft:journalMissing");
%! assert (strfind (msg, "imagegraft_atomic (IMAGE) removes the record"));
%! try
%!   imagegraft_sections (image);
%!   error ("no error raised");
%! catch err
%!   assert (err.identifier, "imagegraft:unfinished");
%! end_try_catch
%! for args = {{[], "keep"}, {fullfile(dir, "sample"), "discard"}, {1, "discard"}}
%!   try
%!     imagegraft_atomic (image, args{1}{:});
%!     error ("no error raised");
%!   catch err
%!     assert (err.identifier, "imagegraft:badOption");
%!   end_try_catch
%! endfor
%! try
%!   imagegraft_atomic (image, [], 1);
%!   error ("no error raised");
%! catch err
%!   assert (err.identifier, "imagegraft:notText");
%! end_try_catch
%! assert (file_bytes (image), torn);
%! lastwarn ("");
%! [ok, msg, id] = imagegraft_atomic (image, [], "discard");
%! assert ({ok, msg, id}, {true, "", ""});
%! [note, wid] = lastwarn ();
%! assert (wid, "imagegraft:givenUp");
%! assert (strfind (note, "given up"));
%! assert (strfind (note, "may be partly written"));
%! assert (strfind (note, "no journal was found"));
%! assert (file_bytes (image), torn);
%! lastwarn ("");
%! s = imagegraft_sections (image);
%! assert (s(3).isModelSection);
%! imagegraft_atomic (image, [], "discard");
%! assert (lastwarn (), "");
%! assert (file_bytes (image), torn);
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! before = file_bytes (image);
%! imagegraft (image, fullfile (dir, "sample"));
%! check_grafted (before, file_bytes (image), file_bytes (fullfile (dir, "sample.dlm")), 4120);
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! before = file_bytes (image);
%! [ok, msg] = imagegraft (image, fullfile (dir, "large"));
%! assert (ok, false);
%! assert (islogical (ok));
%! assert (strfind (msg, "1200 bytes"));
%! assert (strfind (msg, "1024 bytes"));
%! assert (strfind (msg, "large.dlm"));
%! assert (isequal (file_bytes (image), before));
%! [ok, msg] = imagegraft (image, fullfile (dir, "sample"));
%! assert (ok, true);
%! assert (msg, "");
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! before = file_bytes (image);
%! lastwarn ("");
%! imagegraft (image, fullfile (dir, "missing"));
%! [msg, id] = lastwarn ();
%! assert (id, "imagegraft:refused");
%! assert (strfind (msg, "missing.dlm"));
%! assert (isequal (file_bytes (image), before));
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!warning <1200 bytes>
%! dir = sample_dir ();
%! imagegraft (fullfile (dir, "boot.img"), fullfile (dir, "large"));

%!test
%! ## imagegraft_check with "verify": whether the model section starts with the model,
%! ## and with "fill", whether the rest of it is zero; it writes nothing.
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! sample = fullfile (dir, "sample");
%! before = file_bytes (image);
%! model = file_bytes ([sample ".dlm"]);
%! [ok, msg, id] = imagegraft_check (image, sample, "verify");
%! assert ({ok, id}, {false, "imagegraft:modelDiffers"});
%! at = find (before(4121:4120 + numel (model)) != model, 1) - 1;
%! assert (strfind (msg, sprintf ("offset %d of the model", at)));
%! assert (strfind (msg, sprintf ("offset %d of the image", 4120 + at)));
%! assert (isequal (file_bytes (image), before));
%! imagegraft (image, sample);
%! grafted = file_bytes (image);
%! [ok, msg, id] = imagegraft_check (image, sample, "verify");
%! assert ({ok, msg, id}, {true, "", ""});
%! [ok, msg, id] = imagegraft_check (image, sample, "verify", "fill");
%! assert ({ok, id}, {false, "imagegraft:tailNotZero"});
%! at = find (grafted(4121 + numel (model):4120 + 1024), 1) - 1 + numel (model);
%! assert (strfind (msg, sprintf ("offset %d of the section", at)));
%! [ok, msg, id] = imagegraft_check (image, fullfile (dir, "large"), "verify");
%! assert ({ok, id}, {false, "imagegraft:modelTooLarge"});
%! assert (isequal (file_bytes (image), grafted));
%! zeroed = grafted;
%! zeroed(4121 + numel (model):4120 + 1024) = 0;
%! fid = fopen (image, "w");
%! fwrite (fid, zeroed);
%! fclose (fid);
%! [ok, msg, id] = imagegraft_check (image, sample, "verify", "fill");
%! assert ({ok, msg, id}, {true, "", ""});
%! lastwarn ("");
%! imagegraft_check (image, fullfile (dir, "large"), "verify");
%! [msg, id] = lastwarn ();
%! assert (id, "imagegraft:refused");
%! assert (strfind (msg, "1200 bytes"));
%! try
%!   imagegraft_check (image, sample, "verify", "zero");
%!   error ("no error raised");
%! catch err
%!   assert (err.identifier, "imagegraft:badOption");
%! end_try_catch
%! assert (isequal (file_bytes (image), zeroed));
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! before = file_bytes (image);
%! lastwarn ("");
%! imagegraft (image, fullfile (dir, "sample"));
%! assert (lastwarn (), "");
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! ## A path of 300 characters and one of characters beyond ASCII, both grafted.
%! for name = {fullfile(repmat("p", 1, 150), repmat("q", 1, 150)), "modèle-ü-日本"}
%!   [dir, top] = sample_dir (name{1});
%!   image = fullfile (dir, "bööt image.img");
%!   movefile (fullfile (dir, "boot.img"), image);
%!   if (numel (name{1}) > 100)
%!     assert (numel (image) >= 300);
%!   endif
%!   before = file_bytes (image);
%!   [ok, msg] = imagegraft (image, fullfile (dir, "sample"));
%!   assert (ok, true, msg);
%!   check_grafted (before, file_bytes (image), file_bytes (fullfile (dir, "sample.dlm")), 4120);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (top, "s");
%! endfor

%!test
%! ## The empty model name names the file ".dlm" in the current directory.
%! dir = sample_dir ();
%! copyfile (fullfile (dir, "sample.dlm"), fullfile (dir, ".dlm"));
%! image = fullfile (dir, "boot.img");
%! before = file_bytes (image);
%! here = pwd ();
%! unwind_protect
%!   cd (dir);
%!   [ok, msg] = imagegraft ("boot.img", "");
%! unwind_protect_cleanup
%!   cd (here);
%! end_unwind_protect
%! assert (ok, true, msg);
%! check_grafted (before, file_bytes (image), file_bytes (fullfile (dir, "sample.dlm")), 4120);
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!error <image path \(argument 1\) must be a text> imagegraft (1, "net")
%!error <model name \(argument 2\) must be a text> imagegraft ("boot.img", {"net"})
%!error <must be a text> imagegraft (struct ("a", 1), "net")
%!error <must be a text> imagegraft (["ab"; "cd"], "net")
%!error <must be a text> imagegraft ([], "net")
%!error <must be a text> imagegraft (true, "net")
%!error <must be a text> imagegraft ("boot.img", ones (1, 2, 2) > 0)
%!error <holds a zero character> imagegraft (["boot" char(0) ".img"], "net")
%!error <at most 3 outputs> [a, b, c, d] = imagegraft ("boot.img", "net")

%!test
%! try
%!   imagegraft (1, "net");
%! catch err
%!   assert (err.identifier, "imagegraft:notText");
%! end_try_catch
%! try
%!   imagegraft (["a" char(0)], "net");
%! catch err
%!   assert (err.identifier, "imagegraft:zeroInText");
%! end_try_catch

%!test
%! text = evalc ("help imagegraft");
%! assert (strfind (text, "[OK, MSG, ID] = imagegraft (IMAGE, MODEL)"));
%! assert (strfind (text, "imagegraft:refused"));
%! assert (strfind (text, "Example"));

%!test
%! dir = sample_dir ();
%! image = fullfile (dir, "boot.img");
%! before = file_bytes (image);
%! [s, info] = imagegraft_sections (image);
%! assert (size (s), [1, 4]);
%! assert ({s.name}, {"boot", "notes", "model.dlm", "rootfs"});
%! assert ([s.index], 0:3);
%! assert ([s.stored], [true, false, true, true]);
%! assert ({s.offset}, {24, [], 4120, 5144});
%! assert ([s.length], [4096, 512, 1024, 8192]);
%! assert ([s.flags], [32, 0, 32, 32]);
%! assert ([s.isModelSection], [false, false, true, false]);
%! assert (any ([s.truncated]), false);
%! assert (info.image, image);
%! assert ([info.headerLength, info.formatByte, info.sectionCount], [24, 3, 4]);
%! assert (info.tableOffset + info.tableLength, info.imageLength);
%! assert (info.imageLength, numel (before));
%! assert ([info.modelSection, info.modelRoom], [2, 1024]);
%! assert (isempty (info.problem));
%! assert (isequal (file_bytes (image), before));
%! m = s([s.isModelSection]);
%! assert (m.index, info.modelSection);
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! dir = sample_dir ();
%! notimage = fullfile (dir, "sample.dlm");
%! try
%!   imagegraft_sections (notimage);
%!   error ("no error raised");
%! catch err
%!   assert (err.identifier, "imagegraft:notAnImage");
%!   assert (strfind (err.message, notimage));
%! end_try_catch
%! try
%!   imagegraft_sections (fullfile (dir, "missing.img"));
%!   error ("no error raised");
%! catch err
%!   assert (err.identifier, "imagegraft:unreadable");
%! end_try_catch
%! try
%!   imagegraft_sections (42);
%!   error ("no error raised");
%! catch err
%!   assert (err.identifier, "imagegraft:notText");
%! end_try_catch
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");

%!test
%! [text, ~] = get_help_text ("imagegraft");
%! for id = {"imagegraft:refused", "imagegraft:notText", "imagegraft:zeroInText", ...
%!           "imagegraft:outputs", "imagegraft:notAnImage", "imagegraft:unreadable"}
%!   if (isempty (strfind (text, id{1})))
%!     error ("help imagegraft does not name %s", id{1});
%!   endif
%! endfor
%! assert (any (strcmp (lookfor ("boot image"), "imagegraft")));
%! assert (any (strcmp (lookfor ("boot image"), "imagegraft_sections")));
%! assert (any (strcmp (lookfor ("boot image"), "imagegraft_check")));
%! assert (any (strcmp (lookfor ("boot image"), "imagegraft_extract")));

%!test
%! ## Each function's first help sentence, what lookfor shows, fits one line of it.
%! for name = {"imagegraft", "imagegraft_atomic", "imagegraft_check", "imagegraft_extract", ...
%!           "imagegraft_sections"}
%!   sentence = get_first_help_sentence (name{1}, 1000);
%!   if (numel (sentence) > 80 || any (sentence == "\n"))
%!     error ("the first help sentence of %s is %d characters: %s", name{1}, numel (sentence), sentence);
%!   endif
%! endfor

%!test
%! ## lookfor reads each first help sentence: the five are found by the tool's name, and
%! ## by what they are for.
%! names = {"imagegraft", "imagegraft_atomic", "imagegraft_check", "imagegraft_extract", ...
%!          "imagegraft_sections"};
%! for word = {"imagegraft", "graft"}
%!   missing = setdiff (names, lookfor (word{1}));
%!   if (! isempty (missing))
%!     error ("lookfor %s does not find %s", word{1}, strjoin (missing, ", "));
%!   endif
%! endfor

%!test
%! ## As help imagegraft says: warning ("error", "imagegraft:refused") makes a refusal an error.
%! dir = sample_dir ();
%! warning ("error", "imagegraft:refused", "local");
%! try
%!   imagegraft (fullfile (dir, "boot.img"), fullfile (dir, "large"));
%!   error ("no error raised");
%! catch err
%!   assert (err.identifier, "imagegraft:refused");
%!   assert (strfind (err.message, "1200 bytes"));
%! end_try_catch
%! confirm_recursive_rmdir (false, "local");
%! rmdir (dir, "s");
