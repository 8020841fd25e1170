#!/usr/bin/env bash
# Drives keg's bash completion as bash itself would: the completion file is loaded, `complete -p`
# names its function, and each case sets COMP_WORDS and COMP_CWORD for a line typed so far and
# compares the sorted COMPREPLY with what the case expects.
#   completion_test.sh COMPLETION-FILE   (KEG_BINARY: the keg to list archives with)
set -uo pipefail
completion_file=$(realpath "$1")
: "${KEG_BINARY:?KEG_BINARY must name the keg program}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir "$bin" && ln -s "$KEG_BINARY" "$bin/keg"
export PATH="$bin:$PATH"

# A directory with an archive of three entries, another archive, a subdirectory and files.
cd "$work" && mkdir run && cd run || exit 1
printf 'notes\n' > notes.txt; printf 'read me\n' > readme.txt; printf 'todo\n' > todo.txt
keg an demo notes.txt readme.txt todo.txt >/dev/null || { echo "cannot make the archive"; exit 1; }
: > other.keg
mkdir sub
rm notes.txt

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
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line' completed to [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

check 'keg ' 'a c d e l m p r t u v x'
check 'keg --' '--help --version'
check 'keg --v' '--version'
check 'keg a' 'a ab an aw'
check 'keg Xw' 'Xw Xwb Xwn'
check 'keg bwn' 'bwna bwnc bwnd bwne bwnl bwnm bwnp bwnr bwnt bwnu bwnv bwnx'
check 'keg -lbwn' '-lbwn'
check 'keg x ' 'DEMO.KEG other.keg sub/'
check 'keg x D' 'DEMO.KEG'
check 'keg x demo ' 'NOTES.TXT README.TXT TODO.TXT'
check 'keg v demo.keg ' 'NOTES.TXT README.TXT TODO.TXT'
check 'keg d demo r' 'README.TXT'
check 'keg e demo NO' 'NOTES.TXT'
check 'keg p demo notes.txt t' 'TODO.TXT'
check 'keg x nosuch ' ''
check 'keg t demo ' ''
check 'keg a demo ' 'DEMO.KEG other.keg readme.txt sub todo.txt'
check 'keg m demo r' 'readme.txt'

if [ "$failures" -gt 0 ]; then
  echo "completion: $failures case(s) failed"
  exit 1
fi
echo "completion: all cases pass"
