# Sourced by the scripts that run Windows programs under Wine
# (wine-narv.sh, wine-unit-tests.sh, wine-tests.sh, wine-crash-test.sh,
# check-dist.sh): where Wine is, and the environment every run shares.
#
#   . "$here/scripts/wine-lib.sh"
#   narv_find_wine || fail "Wine is missing: run scripts/install-windows-deps.sh"
#   narv_wine_env "$prefix"
#   narv_wine_server_up   (after narv_wine_env; narv_wine_server_down ends it)

# Sets `wine` to Wine's 64-bit loader ($WINE when given; Debian's `wine`
# front end runs 64-bit programs with it) and `wineserver_bin` to its server
# ($WINESERVER when given). Returns 1 when no Wine is installed.
narv_find_wine() {
  if [ -n "${WINE:-}" ]; then wine=$WINE
  elif command -v wine64 >/dev/null; then wine=$(command -v wine64)
  elif [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64
  elif command -v wine >/dev/null; then wine=$(command -v wine)
  else return 1; fi
  if [ -n "${WINESERVER:-}" ]; then wineserver_bin=$WINESERVER
  else wineserver_bin=$(command -v wineserver || echo /usr/lib/wine/wineserver); fi
}

# Exports the environment of a run in the prefix $1: Wine's debug channels
# off (no Wine diagnostics mixed into program output), no window, and no
# offer to fetch Wine's Mono or Gecko when the prefix is made.
narv_wine_env() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export DISPLAY=
  export WINEDLLOVERRIDES="mscoree=;mshtml="
}

# Wine's own lines on standard error that WINEDEBUG=-all does not silence:
# the loader's and the server client's ("wine: ...", "wine client error:
# ...: sendmsg: Socket operation on non-socket") and a debug channel's
# ("0024:err:module:...", "err:ole:...").
narv_wine_noise='^(wine client error|wine: |[0-9a-f]{4}:(err|fixme|warn|trace):|(err|fixme|warn|trace):[a-z0-9_]+:)'

# Copies standard input to standard output line by line without Wine's own
# lines, until the input ends or the shell that runs it ($$, which becomes the
# program by exec) ends; run it in a process substitution of that shell. The second matters: Wine hands its standard error to
# every process a program starts (the browser launcher rundll32 and what it
# runs in turn, whatever standard handles the program gives them), and one
# of those could hold the pipe for long after the program ended, so that a
# caller waiting for the end of the output would wait for it too.
narv_wine_filter() {
  exec perl -e '
    use strict; use warnings; use IO::Select;
    my ($noise, $parent) = (qr/$ARGV[0]/, $ARGV[1]);
    $| = 1;
    my $sel = IO::Select->new(\*STDIN);
    my $buf = "";
    my $emit = sub { my $line = shift; print $line unless $line =~ $noise; };
    my $take = sub {
      my $n = sysread(STDIN, my $chunk, 65536);
      return 0 unless $n;
      $buf .= $chunk;
      while ((my $i = index($buf, "\n")) >= 0) { $emit->(substr($buf, 0, $i + 1, "")); }
      return 1;
    };
    my $open = 1;
    while ($open && getppid() == $parent) {
      $open = $take->() if $sel->can_read(0.2);
    }
    # The program ended: what it wrote is in the pipe already; what its
    # children write from now on is theirs.
    for (my $n = 0; $open && $n < 64 && $sel->can_read(0); $n++) { $open = $take->(); }
    $emit->($buf) if length $buf;
  ' "$narv_wine_noise" "$$"
}

# Makes the prefix $WINEPREFIX when it is missing (through wine-narv.sh, one
# caller at a time), ends a server left running in it (by an earlier run:
# the prefix belongs to the caller) and starts one that stays up between the
# many short runs of the tests: each program then starts in about a second
# instead of six. Needs narv_find_wine and narv_wine_env first.
narv_wine_server_up() {
  NARV_WINEPREFIX=$WINEPREFIX NARV_WIN_EXE=hostname \
    "$(dirname "${BASH_SOURCE[0]}")/wine-narv.sh" >/dev/null
  "$wineserver_bin" -k 2>/dev/null || true
  "$wineserver_bin" -w
  # Started with its standard streams on /dev/null: a server holding the
  # caller's pipe would keep whoever reads it waiting.
  "$wineserver_bin" -p </dev/null >/dev/null 2>&1
  # Wine's own services start with the first program under a new server,
  # which takes several seconds more: here, not inside the first test.
  NARV_WINEPREFIX=$WINEPREFIX NARV_WIN_EXE=hostname \
    "$(dirname "${BASH_SOURCE[0]}")/wine-narv.sh" </dev/null >/dev/null 2>&1 || true
}
narv_wine_server_down() {
  "$wineserver_bin" -k 2>/dev/null || true
}
