# bash completion for tqctl: commands, options, and the field names of a
# table (asked from the daemon with "tqctl describe", on the socket given on
# the line). Table names are not completed: the daemon cannot list them.

_tqctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=''
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    --socket)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --require-peer)
      mapfile -t COMPREPLY < <(compgen -u -- "$cur")
      return
      ;;
    --timeout | --count) return ;;
  esac

  # The command and its arguments so far; options (and their values) are
  # skipped wherever they stand, and "--" ends them.
  local i w cmd='' socket=() args=() options_end=''
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ -z $options_end ]]; then
      case $w in
        --) options_end=1; continue ;;
        --socket) socket=(--socket "${COMP_WORDS[i + 1]}"); ((i++)); continue ;;
        --require-peer) socket+=(--require-peer "${COMP_WORDS[i + 1]}"); ((i++)); continue ;;
        --timeout | --count) ((i++)); continue ;;
        --socket=* | --require-peer=* | --insecure-path) socket+=("$w"); continue ;;
        --* | -h) [[ -z $cmd || ($w != -h && $w != --help) ]] && continue ;;
      esac
    fi
    if [[ -z $cmd ]]; then cmd=$w; else args+=("$w"); fi
  done

  if [[ $cur == --* && -z $options_end ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--socket --require-peer --insecure-path --json --timeout --count --reconnect \
      --dry-run --keep-going --help --" -- "$cur")
    return
  fi
  if [[ -z $cmd ]]; then
    mapfile -t COMPREPLY < <(compgen -W "get set info describe lock unlock watch dump load \
      shell help -" -- "$cur")
    return
  fi
  case $cmd in
    get | set | info)
      # get TABLE ROW FIELD...; set and info: TABLE ROW FIELD
      if ((${#args[@]} >= 2)) && [[ $cmd == get || ${#args[@]} -eq 2 ]]; then
        local fields
        fields=$(tqctl "${socket[@]}" --timeout 2s describe -- "${args[0]}" "${args[1]}" \
          2>/dev/null | cut -f2)
        mapfile -t COMPREPLY < <(compgen -W "$fields" -- "$cur")
      fi
      ;;
    load)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
  esac
}
complete -F _tqctl tqctl
