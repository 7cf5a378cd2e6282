## Times imagegraft in Octave beside two floors, interleaved in each round: checked_copy,
## the calls and checks a graft needs to know what it writes into and no more, and
## blind_copy, a copy that checks nothing. Prints a table of medians, and of the ratios taken within
## each round.
##   octave-cli module_bench.m MODULE_DIR FLOOR_DIR ROUNDS
args = argv ();
addpath (args{1});
addpath (args{2});
rounds = str2double (args{3});
work = tempname ();
mkdir (work);

function write_image (path, model_length)
  u32 = @(v) uint8 (mod (floor (double (v) ./ 256 .^ (0:3)), 256));
  names = {"boot", "model.dlm", "rootfs"};
  lengths = [4096, model_length, 4096];
  table = zeros (1, 60 + 16 * numel (names), "uint8");
  table(3) = 3;
  table(4) = numel (names);
  table(49:52) = u32 (numel (table));
  for k = 1:numel (names)
    table(60 + 16 * (k - 1) + 1) = 32;
    table(60 + 16 * (k - 1) + (5:8)) = u32 (lengths(k));
    table = [table, uint8(names{k}), 0];
  endfor
  data = zeros (1, sum (lengths), "uint8");
  header = [u32(24), uint8("RTTa02"), 0, 0, u32(24 + numel (data)), u32(numel (table)), 0, 0, 0, 0];
  fid = fopen (path, "w");
  fwrite (fid, [header, data, table]);
  fclose (fid);
endfunction

unwind_protect
  printf ("| model | imagegraft | checked | blind | imagegraft / checked median | imagegraft / blind median |\n");
  printf ("|---|---|---|---|---|---|\n");
  start = 24 + 4096;
  for kib = [4, 64]
    image = fullfile (work, sprintf ("boot-%d.img", kib));
    model = fullfile (work, sprintf ("model-%d", kib));
    write_image (image, kib * 1024);
    file = [model ".dlm"];
    fid = fopen (file, "w");
    fwrite (fid, uint8 (mod (0:kib * 1024 - 1, 251)));
    fclose (fid);
    calls = 1000;
    times = zeros (rounds, 3);
    for r = 1:rounds
      for k = circshift (1:3, r)
        tic ();
        switch (k)
          case 1
            for c = 1:calls, imagegraft (image, model); endfor
          case 2
            for c = 1:calls, checked_copy (image, file); endfor
          case 3
            for c = 1:calls, blind_copy (image, file, start); endfor
        endswitch
        times(r, k) = toc () / calls * 1e6;
      endfor
    endfor
    m = median (times);
    printf ("| %d KiB | %.1f us | %.1f us | %.1f us | %.2f | %.2f |\n", kib, m(1), m(2), m(3),
            median (times(:, 1) ./ times(:, 2)), median (times(:, 1) ./ times(:, 3)));
  endfor
unwind_protect_cleanup
  confirm_recursive_rmdir (false, "local");
  rmdir (work, "s");
end_unwind_protect
