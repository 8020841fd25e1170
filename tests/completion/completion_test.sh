#!/usr/bin/env bash
# shellcheck disable=SC2016  # the names of commands and expansions are literal on purpose
# Drives keg's bash completion as bash itself would: the completion file is loaded, `complete -p`
# names its function, and each case sets COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD for a
# line typed so far and compares the sorted COMPREPLY with what the case expects. Hostile names
# are then completed and fed back through the shell, and through readline on a pseudo-terminal.
#   completion_test.sh COMPLETION-FILE   (KEG_BINARY: the keg to list archives with)
set -uo pipefail
completion_file=$(realpath "$1")
: "${KEG_BINARY:?KEG_BINARY must name the keg program}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir "$bin" && ln -s "$KEG_BINARY" "$bin/keg"
export PATH="$bin:$PATH"

# A directory with an archive of three entries, another archive, a subdirectory and files,
# among them some that keg cannot add: names that are no DOS names, the archive's backup, a
# pipe, the second of two names that differ only in case. In sub, one file to add and one that
# keg cannot.
cd "$work" && mkdir run && cd run || exit 1
printf 'notes\n' > notes.txt; printf 'read me\n' > readme.txt; printf 'todo\n' > todo.txt
keg an demo notes.txt readme.txt todo.txt >/dev/null || { echo "cannot make the archive"; exit 1; }
: > other.keg
mkdir sub
rm notes.txt
: > DEMO.BAK; : > long-name.txt; : > TWO.DOT.TXT; : > rest.text; : > .txt; mkfifo PIPE
: > Twin.txt; : > twin.TXT
: > sub/SUBFILE.TXT; : > 'sub/a b.txt'
# Listings that carry more than entries: a text file, stray bytes before an entry (warnings),
# and an entry of a newer method after one keg knows, in an archive whose name makes the line
# that says so end like an entry line.
yes 'a line of text' | head -n 20 > REPORT.TXT
{ printf 'junk'; cat DEMO.KEG; } > JUNK.KEG
{ head -c 35 DEMO.KEG; printf '\032\011NEW.TXT\0\0\0\0\0\0'; } > 'X  1   1 J.n 26'
# A keg that never answers, as one waiting for another's change of the archive would not.
slow="$work/slow"
mkdir "$slow" && printf '#!/bin/sh\nexec sleep 30\n' > "$slow/keg" && chmod +x "$slow/keg"

# shellcheck disable=SC1090
source "$completion_file"
spec=$(complete -p keg) || { echo "FAIL: complete -p keg: no completion for keg"; exit 1; }
function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$spec")
[ -n "$function" ] || { echo "FAIL: no function in: $spec"; exit 1; }

failures=0
# check 'LINE TYPED SO FAR' 'EXPECTED WORDS'  (the line is split at spaces; a trailing space
# starts a new, empty word)
check() {
  local line=$1 expected=$2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$function" keg "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line' completed to [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

check 'keg ' 'a c d e l m p r t u v x'
check 'keg --' '--directory --explain --files-from --help --json --lowercase --null --raw --version'
check 'keg --v' '--version'
check 'keg a' 'a ab an aw'
check 'keg Xw' 'Xw Xwb Xwn'
check 'keg bwn' 'bwna bwnc bwnd bwne bwnl bwnm bwnp bwnr bwnt bwnu bwnv bwnx'
check 'keg -lbwn' '-lbwn'
check 'keg x ' 'DEMO.KEG JUNK.KEG other.keg sub/'
check 'keg x D' 'DEMO.KEG'
check 'keg x d' 'DEMO.KEG'
check 'keg x O' 'other.keg'
check 'keg x demo ' 'NOTES.TXT README.TXT TODO.TXT'
check 'keg v demo.keg ' 'NOTES.TXT README.TXT TODO.TXT'
check 'keg d demo r' 'README.TXT'
check 'keg e demo NO' 'NOTES.TXT'
check 'keg p demo notes.txt t' 'TODO.TXT'
check 'keg x nosuch ' ''
check 'keg t demo ' ''
# Only entries, never what keg says about the archive.
check 'keg x REPORT.TXT ' ''
check 'keg x junk ' 'NOTES.TXT README.TXT TODO.TXT'
check "keg x 'X  1   1 J.n 26' " 'NOTES.TXT'
# Only what keg can add: regular files with DOS names, not the archive or its backup.
check 'keg a demo ' 'JUNK.KEG REPORT.TXT Twin.txt other.keg readme.txt todo.txt'
check 'keg m demo R' 'REPORT.TXT readme.txt'
check 'keg u sub/x ' 'DEMO.BAK DEMO.KEG JUNK.KEG REPORT.TXT Twin.txt other.keg readme.txt todo.txt'
check 'keg a demo .' ''
# The long options, and the words after them counted from the command word; with --directory
# the files to add are those of the directory, the archive still the one of here.
check 'keg --directory ' 'sub/'
check 'keg --directory=s' '--directory=sub/'
check 'keg --files-from r' 'readme.txt rest.text'
check 'keg --files-from=sub/' '--files-from=sub/SUBFILE.TXT --files-from=sub/a\ b.txt'
check 'keg --directory sub ' 'a c d e l m p r t u v x'
check 'keg --json --directory sub ' 'l t v'
check 'keg --json v demo ' 'NOTES.TXT README.TXT TODO.TXT'
check 'keg --null --files-from - --directory=sub -x' '-x -xb -xn -xw'
check 'keg --directory sub x d' 'DEMO.KEG'
check 'keg --directory sub --files-from list x demo ' 'NOTES.TXT README.TXT TODO.TXT'
check 'keg --directory sub a demo ' 'SUBFILE.TXT'
check 'keg --directory=sub m demo s' 'SUBFILE.TXT'

# A keg that does not answer (as one waiting for a change of the archive in progress) yields
# no entry names, within a moment.
started=$(date +%s%N)
PATH="$slow:$PATH" check 'keg x demo ' ''
elapsed=$((($(date +%s%N) - started) / 1000000))
if [ "$elapsed" -gt 3000 ]; then
  echo "FAIL: a keg that does not answer held the completion for $elapsed ms"
  failures=$((failures + 1))
fi

# Hostile names: archives and entries whose names would run commands, split into several words
# or expand as globs if a reply went into the line unquoted. A reply must go into the line whole
# and literally: each case feeds every reply back through the shell as readline would put it in
# (in place of the part of the word it replaces, then the quote it closes), with keg standing for
# a function that prints its last argument, and compares what the shell read with the names
# expected. Nothing may run: no PWNED or P4 file may appear.

# make_archive ARCHIVE NAME...: an archive of empty stored entries with exactly these names.
make_archive() {
  local archive=$1 name LC_ALL=C
  shift
  {
    for name; do
      printf '\032\002%s' "$name"
      head -c $((13 - ${#name})) /dev/zero
      printf '\0\0\0\0\042\120\0\0\0\0\0\0\0\0'
    done
    printf '\032\0'
  } >"$archive"
}

cd "$work" && mkdir hostile && cd hostile || exit 1
make_archive HOST.KEG '$(id>P4)' 'A;touch P4' '*' 'S P.TXT' '`touch P4`' "it's" 'x!y' \
  'ABCDEFGHI.JKL' 'A  B' 'T ' '[ab]' 'K=V' 'A^B.TXT' $'N\nL' $'\e[2J' 'D\E' $'CAF\xc3\x89 1' \
  $'\xe9T\xe9.TXT'
for name in '$(touch PWNED).keg' '`touch PWNED`.keg' 'a b.keg' $'n\nl.keg' "q'uote.keg" \
  ';touch PWNED;.KEG'; do
  : >"$name"
done
mkdir 'd i r' && cp HOST.KEG 'd i r/'
: >'`ID`'; : >'$(ID)'  # DOS names, files to add

# check_literal 'LINE' 'REPLACED' 'CLOSE' NAME...: completing LINE, where readline replaces its
# last REPLACED characters and then adds CLOSE (a quote left open), yields exactly these NAMEs.
check_literal() {
  local line=$1 replaced=$2 close=$3 reply got expected
  shift 3
  COMP_LINE=$line
  COMP_POINT=${#line}
  # bash keeps quotes in COMP_WORDS; split at blanks, they are close enough for a completion
  # that reads them, and readline's part of the word is the one given.
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" keg "$replaced" ''
  local -a read_back=()
  for reply in "${COMPREPLY[@]}"; do
    read_back+=("$(
      # shellcheck disable=SC2317  # run by the eval
      keg() { printf '%s.' "${@: -1}"; }
      eval "${line:0:${#line}-${#replaced}}$reply$close"
    )")
    read_back[-1]=${read_back[-1]%.}
  done
  got=$(printf '%s\0' "${read_back[@]}" | sort -z | xargs -0 bash -c 'printf "%q " "$@"' -)
  expected=$(printf '%s\0' "$@" | sort -z | xargs -0 bash -c 'printf "%q " "$@"' -)
  [ ${#COMPREPLY[@]} -gt 0 ] || got=''
  [ $# -gt 0 ] || expected=''
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line' read back as [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

# An entry listed in an escaped form (a new line, an ESC) is left out, as is one that keg could
# not pick by its listed name (D\E); a literal ^ that keg matches stays.
check_literal 'keg x HOST ' '' '' '$(id>P4)' 'A;touch P4' '*' 'S P.TXT' '`touch P4`' "it's" \
  'x!y' 'ABCDEFGHI.JKL' 'A  B' 'T' '[ab]' 'K=V' 'A^B.TXT' $'CAF\xc3\x89 1' $'\xe9T\xe9.TXT'
check_literal 'keg x HOST caf' 'caf' '' $'CAF\xc3\x89 1'
check_literal 'keg x HOST s\ ' 's\ ' '' 'S P.TXT'
check_literal "keg x HOST 's" 's' "'" 'S P.TXT'
check_literal 'keg x HOST "S' 'S' '"' 'S P.TXT'
check_literal "keg x HOST 'S P'." "'S P'." '' 'S P.TXT'
check_literal "keg x HOST A' " ' ' "'" 'A  B'
check_literal 'keg x HOST \$' '\$' '' '$(id>P4)'
check_literal 'keg x HOST "$' '$' '"' '$(id>P4)'
check_literal 'keg x HOST "\`' '\`' '"' '`touch P4`'
check_literal 'keg x HOST a\;' 'a\;' '' 'A;touch P4'
check_literal "keg x HOST 'it" 'it' "'" "it's"
check_literal "keg x HOST \$'it" 'it' "'" "it's"
check_literal 'keg x HOST "x' 'x' '"' 'x!y'
check_literal 'keg x HOST \[' '\[' '' '[ab]'
check_literal 'keg x HOST K=' '' '' 'K=V'
check_literal "keg x 'd i r/HOST' S P.TXT *" '*' '' '*'
check_literal 'keg x ' '' '' '$(touch PWNED).keg' '`touch PWNED`.keg' 'a b.keg' $'n\nl.keg' \
  "q'uote.keg" ';touch PWNED;.KEG' 'HOST.KEG' 'd i r/'
check_literal 'keg x \$' '\$' '' '$(touch PWNED).keg'
check_literal "keg x 'a" 'a' "'" 'a b.keg'
check_literal 'keg x n' 'n' '' $'n\nl.keg'
check_literal "keg x \$'n\\n" 'n\n' "'" $'n\nl.keg'
check_literal "keg x 'q" 'q' "'" "q'uote.keg"
check_literal 'keg x \;' '\;' '' ';touch PWNED;.KEG'
check_literal 'keg a HOST \`' '\`' '' '`ID`'
check_literal 'keg a HOST \$' '\$' '' '$(ID)'
# The same through readline: an interactive bash on a pseudo-terminal (script) is sent each line
# with a TAB in it and Enter; keg there prints how the shell read its last argument.
if command -v script >/dev/null; then
  cat >"$work/readline.rc" <<EOF
PS1='$ '
PATH='$bin':\$PATH
HISTFILE=/dev/null
source '$completion_file'
keg() { printf 'READ:%q:END\n' "\${@: -1}"; }
EOF
  keys=(
    'keg x \$'           '$(touch PWNED).keg'
    'keg x n'            $'n\nl.keg'
    "keg x 'a"           'a b.keg'
    'keg x HOST S'       'S P.TXT'
    "keg x HOST 's"      'S P.TXT'
    'keg x HOST "\`'     '`touch P4`'
    "keg x HOST \$'it"   "it's"
    "keg x HOST A' "     'A  B'
    'keg x HOST K='      'K=V'
    'keg x HOST "x'      'x!y'
  )
  typed='' expected=''
  for ((i = 0; i < ${#keys[@]}; i += 2)); do
    typed+="${keys[i]}"$'\t\n'
    expected+=$(printf 'READ:%q:END' "${keys[i + 1]}")$'\n'
  done
  got=$(printf '%sexit\n' "$typed" |
    INPUTRC=/dev/null TERM=dumb timeout 20 script -qec "bash --rcfile '$work/readline.rc' -i" /dev/null |
    grep -ao 'READ:.*:END')$'\n'
  if [ "$got" != "$expected" ]; then
    echo "FAIL: through readline the lines read back as:"
    printf '%s' "$got"
    echo "expected:"
    printf '%s' "$expected"
    failures=$((failures + 1))
  fi
else
  echo "completion: no script(1), the cases through readline are skipped"
fi

for left in PWNED P4; do
  if [ -e "$left" ]; then
    echo "FAIL: a name was run: $left exists"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "completion: $failures case(s) failed"
  exit 1
fi
echo "completion: all cases pass"
