# bash completion for keg.
#
#   keg <TAB>             the command letters (and the long options after --)
#   keg a<TAB>            the word with each option letter it does not hold yet (b, w, n)
#   keg x <TAB>           archives: *.KEG and *.keg (any case), and directories
#   keg x demo <TAB>      for x e p l v d c r: the entry names of that archive, from `keg lw`
#   keg a demo <TAB>      for a u m: the files keg can add, those with a DOS name
#   keg t demo <TAB>      nothing: t takes no names
#   keg --directory <TAB> directories; --files-from <TAB>: files (also as --opt=VALUE); after
#                         the long options the command word and the rest complete as above
#   keg --json <TAB>      only l, v and t, the commands that take it
#
# Names are matched regardless of case, as keg matches them. With --directory DIR the archive
# word is still taken from where keg starts, and the files to add are those of DIR.
#
# keg may be asked while another keg changes the archive, and a reader waits for that change to
# end: the listing is given a moment only, and offers nothing when it has not answered by then.
#
# Names are data, never code. The line is split and unquoted here, without expanding anything
# (no eval), and every reply is quoted for the shell, so a name holding spaces, new lines, $,
# backquotes, ; or globs goes into the line whole and literally. The listing shows control bytes
# in an escaped form that would not match if typed: a listed name that may be such a form (it
# holds ^ or \) is offered only when keg matches it as it is written.

# _keg_lex TEXT: splits TEXT into words as the shell would, expanding nothing. Sets the caller's
# lex_words (the words, unquoted), lex_homes (1 for a word that starts with an unquoted ~/, which
# stays in the word as written), lex_state (the quote open at the end of TEXT: none, single,
# double, or dollar for $'...') and lex_start (where the last word begins in TEXT). An unquoted
# blank ends a word; TEXT ending in one starts an empty last word.
_keg_lex() {
  local text=$1 word='' c i=0 n=${#1} started=0 home=0
  lex_words=() lex_homes=()
  lex_state=none
  lex_start=0
  while [ "$i" -lt "$n" ]; do
    c=${text:i:1}
    i=$((i + 1))
    case $lex_state in
      single)
        if [ "$c" = "'" ]; then lex_state=none; else word+=$c; fi
        ;;
      double)
        if [ "$c" = '"' ]; then
          lex_state=none
        elif [ "$c" = \\ ] && [ "$i" -lt "$n" ] && [[ ${text:i:1} == [\$\`\"\\$'\n'] ]]; then
          [ "${text:i:1}" = $'\n' ] || word+=${text:i:1}
          i=$((i + 1))
        else
          word+=$c
        fi
        ;;
      dollar)
        if [ "$c" = "'" ]; then
          lex_state=none
        elif [ "$c" = \\ ] && [ "$i" -lt "$n" ]; then
          _keg_lex_escape
        else
          word+=$c
        fi
        ;;
      none)
        case $c in
          ' ' | $'\t' | $'\n' | ';' | '&' | '|' | '(' | ')' | '<' | '>')
            [ "$started" -eq 1 ] && lex_words+=("$word") lex_homes+=("$home")
            word='' started=0 home=0 lex_start=$i
            continue
            ;;
          \\)
            if [ "$i" -lt "$n" ]; then
              [ "${text:i:1}" = $'\n' ] || word+=${text:i:1}
              i=$((i + 1))
            fi
            ;;
          \') lex_state=single ;;
          \") lex_state=double ;;
          \$)
            if [ "${text:i:1}" = "'" ]; then
              lex_state=dollar
              i=$((i + 1))
            else
              word+=$c
            fi
            ;;
          \~)
            [ "$started" -eq 0 ] && [ "${text:i:1}" = / ] && home=1
            word+=$c
            ;;
          *) word+=$c ;;
        esac
        ;;
    esac
    started=1
  done
  lex_words+=("$word") lex_homes+=("$home")
}

# For _keg_lex, within $'...': adds what the escape at text[i], after a backslash, stands for to
# word and moves i past it.
_keg_lex_escape() {
  local code
  c=${text:i:1}
  i=$((i + 1))
  case $c in
    n) word+=$'\n' ;; t) word+=$'\t' ;; r) word+=$'\r' ;; a) word+=$'\a' ;;
    b) word+=$'\b' ;; e | E) word+=$'\e' ;; f) word+=$'\f' ;; v) word+=$'\v' ;;
    \\ | \' | \" | \?) word+=$c ;;
    [0-7])  # up to three octal digits
      code=0$c
      while [ ${#code} -lt 4 ] && [[ ${text:i:1} == [0-7] ]]; do
        code+=${text:i:1}
        i=$((i + 1))
      done
      printf -v c '%b' "\\$code"
      word+=$c
      ;;
    x)  # up to two hexadecimal digits
      code=x
      while [ ${#code} -lt 3 ] && [[ ${text:i:1} == [0-9A-Fa-f] ]]; do
        code+=${text:i:1}
        i=$((i + 1))
      done
      if [ "$code" = x ]; then word+='\x'; else printf -v c '%b' "\\$code"; word+=$c; fi
      ;;
    *) word+="\\$c" ;;
  esac
}

# _keg_quote STATE TEXT: sets the caller's quoted to TEXT written so that, typed after a quote
# STATE left open (as _keg_lex names them), the shell reads it back literally. Readline closes an
# open quote itself after a single match.
_keg_quote() {
  local text=$2 c i code
  quoted=''
  [ -n "$text" ] || return 0
  case $1 in
    single) quoted=${text//\'/\'\\\'\'} ;;
    double)
      text=${text//\\/\\\\}
      text=${text//\$/\\\$}
      text=${text//\`/\\\`}
      text=${text//\"/\\\"}
      # Out of the quotes for a moment: within them, \! would keep its backslash.
      quoted=${text//!/\"\\!\"}
      ;;
    dollar)
      for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        printf -v code '%d' "'$c"
        if [ "$c" = \\ ] || [ "$c" = \' ]; then
          quoted+="\\$c"
        elif [ "$code" -lt 32 ] || [ "$code" -eq 127 ]; then
          printf -v c '\\%03o' "$code"
          quoted+=$c
        else
          quoted+=$c
        fi
      done
      ;;
    *) printf -v quoted '%q' "$text" ;;
  esac
}

# _keg_listing ARCHIVE [NAME]: prints the names of the entries that `keg lw ARCHIVE [NAME]`
# lists, each ended by a NUL. A listing line is the name padded to 12 columns, two spaces, the
# length right-aligned in 8 or more columns, two spaces and a date of 9 columns; the name is what
# the columns after it leave, so it may hold spaces. Spaces at the end of a name cannot be told
# from the padding and are dropped. The first line that is no entry ends the names: what may
# follow (the notice that an entry needs a newer keg, whose archive name may look like the end
# of an entry line) is never taken for one. keg is given half a second (a listing of thousands
# of entries takes milliseconds): one that waits for a change of the archive to end gives
# nothing.
_keg_listing() {
  local -a run=(command keg)
  command -v timeout >/dev/null 2>&1 && run=(command timeout -k 1 0.5 keg)
  "${run[@]}" lw "$@" 2>/dev/null </dev/null | LC_ALL=C awk '
    NR > 2 {
      sub(/\r$/, "")
      # No entry line starts so: a name shown without ^ or \ has 12 characters at most.
      if (index($0, "I don'"'"'t know how to handle file ") == 1) exit
      if (!match($0, /  -?[0-9]+  [ 0-9][0-9] [^ ][^ ][^ ] [0-9][0-9]$/)) exit
      digits = RLENGTH - 13
      end = RSTART - 1 + digits - (digits > 8 ? digits : 8)
      if (end < 12) exit
      name = substr($0, 1, end)
      if (end == 12) sub(/ +$/, "", name)
      if (name != "") printf "%s%c", name, 0
    }'
}

# _keg_entries ARCHIVE: sets the caller's entries to the names of the entries of ARCHIVE as they
# are to be typed.
_keg_entries() {
  local name i
  mapfile -d '' entries < <(_keg_listing "$1")
  for i in "${!entries[@]}"; do
    name=${entries[i]}
    # The escaped forms the listing shows for control bytes hold ^ or \.
    [[ $name == *[\\^]* ]] && ! _keg_lists_entry "$1" "$name" && unset 'entries[i]'
  done
}

# _keg_lists_entry ARCHIVE NAME: true when NAME, given to keg as it is written, picks an entry.
_keg_lists_entry() {
  [[ $2 != *[*?]* ]] || return 1
  local -a picked
  mapfile -d '' picked < <(_keg_listing "$1" "$2")
  [ ${#picked[@]} -gt 0 ]
}

# _keg_files PREFIX HOME KIND: prints the names beginning with PREFIX, each ended by a NUL,
# directories with a / after them; KIND archives: only the files named *.keg and the
# directories, matched regardless of case as keg finds an archive; directories: only those;
# files: all, as host paths are (case matters). With HOME=1 the ~ that PREFIX starts
# with stands for the home directory and stays in the names.
_keg_files() (  # a subshell: the glob options stay its own
  local prefix=$1 kind=$3 home='' path
  if [ "$2" -eq 1 ]; then
    home=$HOME
    prefix=${prefix:1}
  fi
  shopt -s nullglob
  shopt -u failglob nocaseglob
  [ "$kind" = archives ] && shopt -s nocaseglob
  for path in "$home$prefix"*; do
    if [ -d "$path" ]; then
      path+=/
    elif [ "$kind" = directories ] || { [ "$kind" = archives ] && [[ ${path,,} != *.keg ]]; }; then
      continue
    fi
    [ -n "$home" ] && path="~${path:${#home}}"
    printf '%s\0' "$path"
  done
)

# _keg_addable PREFIX DIRECTORY ARCHIVE: prints the files of DIRECTORY (here when empty) whose
# names begin with PREFIX (any case) that keg can add to ARCHIVE, each ended by a NUL: regular
# files with a DOS name (1 to 8 characters, perhaps a dot and up to 3 more, none of them a
# control, a blank, a byte from 0x80 up or one of "+,./:;<=>[\]|), the first in byte order of
# names that differ only in case (keg finds that one for all of them), other than the archive,
# its backup and the work files of keg's own runs. A name holding * or ? is left out: as a word
# it is a pattern that stands for more than that file.
_keg_addable() (
  local prefix=$1 directory=${2:-.} path leaf own LC_ALL=C
  local c="[!#\$%&'()@^_\`{}~0-9A-Za-z-]"
  local dos="^$c{1,8}(\\.$c{0,3})?\$"
  local -A seen=()
  [[ $prefix == */* ]] && return 0
  shopt -s nullglob nocaseglob
  shopt -u failglob
  local -a owns
  mapfile -d '' owns < <(_keg_own_files "$3")
  # In the C locale the matches come in byte order.
  for path in "$directory/$prefix"*; do
    leaf=${path##*/}
    if ! [[ $leaf =~ $dos ]] || [ ! -f "$path" ] || [ -n "${seen[${leaf^^}]-}" ]; then continue; fi
    seen[${leaf^^}]=1
    case ${leaf^^} in \$KEGTEMP.BAT | \$KEGTEMP.COM | \$KEGTEMP.EXE) continue ;; esac
    for own in "${owns[@]}"; do
      [ "$path" -ef "$own" ] && continue 2
    done
    printf '%s\0' "$leaf"
  done
)

# _keg_own_files ARCHIVE: prints the files that stand for the archive word ARCHIVE (with .KEG
# when it has no extension) and for its backup (.BAK) or convert work file (.TMP) beside it,
# found regardless of case, each ended by a NUL.
_keg_own_files() (
  local word=$1 directory=. name path own leaf LC_ALL=C
  shopt -s nullglob dotglob
  if [[ $word == */* ]]; then
    directory=${word%/*}
    [ -n "$directory" ] || directory=/
  fi
  name=${word##*/}
  [[ $name == *.* ]] || name+=.KEG
  name=${name^^}
  for path in "$directory"/*; do
    leaf=${path##*/}
    for own in "$name" "${name%.*}.BAK" "${name%.*}.TMP"; do
      [ "${leaf^^}" = "$own" ] && printf '%s\0' "$path"
    done
  done
)

# _keg_long_option WORD: true when WORD is one of keg's long options, none with its value.
_keg_long_option() {
  case $1 in --help | --version | --null | --lowercase | --explain | --json | --raw | --directory=* | --files-from=*) return 0 ;; esac
  return 1
}

_keg() {
  # The word under the cursor as typed, and the part of it that readline replaces ($2).
  local lex_words lex_homes lex_state lex_start typed=${COMP_LINE:0:COMP_POINT}
  _keg_lex "$typed"
  local -a words=("${lex_words[@]}") homes=("${lex_homes[@]}")
  local cword=$((${#words[@]} - 1)) cur=${words[-1]}
  local raw=${typed:lex_start} replaced=${2-$cur}
  # What stays of the word before the replaced part, unquoted, and the quote open after it.
  local kept='' state=none
  if [[ $raw == *"$replaced" ]]; then
    _keg_lex "${raw:0:${#raw}-${#replaced}}"
    kept=${lex_words[-1]} state=$lex_state
  fi
  # A ~/ that the replaced part starts with stays unquoted, for the shell to expand.
  # shellcheck disable=SC2088  # the ~ is to be written, not expanded
  [ "${homes[-1]}" -eq 1 ] && [ -z "$kept" ] && kept='~/' state=home
  COMPREPLY=()

  # The long options before the command word: the words are counted from the command word.
  # After --json only the commands that take it are offered.
  local command=1 directory='' value='' letters='a u m d x e p l v t c r'
  local -a names=()
  while [ "$command" -lt "$cword" ]; do
    case ${words[command]} in
      --directory | --files-from)
        value=$((command + 1))
        if [ "$value" -eq "$cword" ]; then
          local kind=files
          [ "${words[command]}" = --directory ] && kind=directories
          mapfile -d '' names < <(_keg_files "$cur" "${homes[-1]}" "$kind")
          _keg_reply_paths "$kept" "$state" "${names[@]}"
          return 0
        fi
        if [ "${words[command]}" = --directory ]; then
          directory=${words[value]}
          [ "${homes[value]}" -eq 1 ] && directory=$HOME${directory:1}
        fi
        command=$((value + 1))
        ;;
      *)
        _keg_long_option "${words[command]}" || break
        [[ ${words[command]} == --directory=* ]] && directory=${words[command]#*=}
        [ "${words[command]}" = --json ] && letters='l v t'
        command=$((command + 1))
        ;;
    esac
  done

  if [ "$cword" -eq "$command" ]; then
    _keg_command_word "$kept" "$state" "$cur" "$letters"
    return 0
  fi

  if [ "$cword" -eq $((command + 1)) ]; then
    mapfile -d '' names < <(_keg_files "$cur" "${homes[-1]}" archives)
    _keg_reply_paths "$kept" "$state" "${names[@]}"
    return 0
  fi

  local archive=${words[command + 1]}
  [ "${homes[command + 1]}" -eq 1 ] && archive=$HOME${archive:1}
  case $(_keg_command_letter "${words[command]}") in
    a | u | m)
      mapfile -d '' names < <(_keg_addable "$cur" "$directory" "$archive")
      ;;
    x | e | p | l | v | d | c | r)
      local entry entries
      _keg_entries "$archive"
      for entry in "${entries[@]}"; do
        [[ ${entry,,} == "${cur,,}"* ]] && names+=("$entry")
      done
      ;;
  esac
  _keg_reply "$kept" "$state" "${names[@]}"
  return 0
}

# _keg_command_word KEPT STATE CUR LETTERS: the replies (see _keg_reply) for the command word CUR,
# one of the command LETTERS, or for a long option before it.
_keg_command_word() {
  local -a choices=()
  local kept=$1 state=$2 cur=$3 letters=$4
  case $cur in
    --directory=* | --files-from=*)
      local kind=files prefix=${cur#*=} name
      [[ $cur == --directory=* ]] && kind=directories
      # A ~/ after the = is not the shell's to expand: the name is looked up as it is written.
      mapfile -d '' choices < <(_keg_files "$prefix" 0 "$kind")
      for name in "${!choices[@]}"; do choices[name]=${cur%%=*}=${choices[name]}; done
      _keg_reply_paths "$kept" "$state" "${choices[@]}"
      return 0
      ;;
    --*)
      mapfile -t choices < <(compgen -W '--directory --files-from --null --lowercase --explain --json --raw --help --version' -- "$cur")
      ;;
    *)
      if [ -z "$(_keg_command_letter "$cur")" ]; then
        local letter
        for letter in $letters; do choices+=("$cur$letter"); done
      else
        local option
        choices=("$cur")
        for option in b w n; do
          [[ ${cur,,} == *$option* ]] || choices+=("$cur$option")
        done
      fi
      ;;
  esac
  _keg_reply "$kept" "$state" "${choices[@]}"
}

# _keg_reply_paths KEPT STATE NAME...: as _keg_reply; a directory alone (ending with /) is not
# followed by a space, so that its own names can be typed next.
_keg_reply_paths() {
  _keg_reply "$@"
  [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${*: -1} == */ ]] && compopt -o nospace 2>/dev/null
  return 0
}

# _keg_reply KEPT STATE NAME...: sets COMPREPLY to each NAME less the KEPT part the line already
# holds, quoted for the quote STATE open after it; STATE home: KEPT is a ~/ to be written first.
_keg_reply() {
  local kept=$1 state=$2 name quoted head=''
  shift 2
  [ "$state" = home ] && head=$kept state=none
  for name; do
    _keg_quote "$state" "${name:${#kept}}"
    COMPREPLY+=("$head$quoted")
  done
}

_keg_command_letter() {  # prints the command letter of a command word, lower case, or nothing
  local word=${1,,}
  word=${word//[^aumdxeplvtcr]/}
  printf '%s' "${word:0:1}"
}

complete -F _keg keg
