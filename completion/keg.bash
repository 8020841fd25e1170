# bash completion for keg.
#
#   keg <TAB>             the command letters (and --help, --version)
#   keg a<TAB>            the word with each option letter it does not hold yet (b, w, n)
#   keg x <TAB>           archives: *.KEG and *.keg (any case), and directories
#   keg x demo <TAB>      for x e p l v d c r: the entry names of that archive, from `keg l`
#   keg a demo <TAB>      for a u m: files of the current directory
#   keg t demo <TAB>      nothing: t takes no names
#
# Entry names are matched regardless of case, as keg matches them.

_keg_command_letter() {  # prints the command letter of a command word, lower case, or nothing
  local word=${1,,}
  word=${word//[^aumdxeplvtcr]/}
  printf '%s' "${word:0:1}"
}

_keg_entries() {  # prints the entry names of archive $1, one a line
  local line n=0
  while IFS= read -r line; do
    n=$((n + 1))
    [ "$n" -gt 2 ] || continue  # the two heading lines
    line=${line%$'\r'}
    printf '%s\n' "${line%% *}"
  done < <(command keg l "$1" 2>/dev/null)
}

_keg() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    if [[ $cur == --* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
    elif [ -z "$(_keg_command_letter "$cur")" ]; then
      local letter
      for letter in a u m d x e p l v t c r; do COMPREPLY+=("$cur$letter"); done
    else
      local option
      COMPREPLY=("$cur")
      for option in b w n; do
        [[ ${cur,,} == *$option* ]] || COMPREPLY+=("$cur$option")
      done
    fi
    return 0
  fi

  if [ "$COMP_CWORD" -eq 2 ]; then
    local IFS=$'\n'
    mapfile -t COMPREPLY < <(compgen -f -X '!*.[Kk][Ee][Gg]' -- "$cur"; compgen -d -S / -- "$cur")
    [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
    return 0
  fi

  case $(_keg_command_letter "${COMP_WORDS[1]}") in
    a | u | m)
      local IFS=$'\n'
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    x | e | p | l | v | d | c | r)
      local entry
      while IFS= read -r entry; do
        [[ ${entry,,} == "${cur,,}"* ]] && COMPREPLY+=("$entry")
      done < <(_keg_entries "${COMP_WORDS[2]}")
      ;;
  esac
  return 0
}

complete -F _keg keg
