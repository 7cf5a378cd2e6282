# bash completion for imagegraft: its commands, each command's options and, for its
# arguments, file names. The commands and options are read from the command's own
# --help, so that they are always those of the imagegraft being completed.

# The options of the help text on standard input: the first column of each option's
# line, "-h, --help" as two, "--wait SECONDS" as --wait.
_imagegraft_options() {
    local line
    while IFS= read -r line; do
        [[ $line =~ ^\ {2,6}(-[^\ ,]+)(,\ (-[^\ ]+))? ]] || continue
        printf '%s\n' "${BASH_REMATCH[1]}" ${BASH_REMATCH[3]:+"${BASH_REMATCH[3]}"}
    done
}

_imagegraft() {
    local program=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    # The words before the cursor as the command reads them: the command is the first
    # word that is no option nor an option's value, and after -- every word is an
    # argument. Bash splits "--wait=5" into "--wait" "=" "5": the value is after the "=".
    local i command= at=0 ended=
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ -z $ended ]]; then
            case ${COMP_WORDS[i]} in
                --) ended=1 && continue ;;
                --wait | --length | --section)
                    [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
                    # A number, or a section name, is no file: nothing to offer for it.
                    ((++i == COMP_CWORD)) && return
                    continue ;;
                -*) continue ;;
            esac
        fi
        [[ -z $command ]] && command=${COMP_WORDS[i]} && at=$i
    done
    # Options are offered only where the command still reads them.
    local option=
    [[ -z $ended && $cur == -* ]] && option=1
    local help commands
    help=$("$program" --help 2>/dev/null)
    commands=$(sed -n '/^Commands:/,/^$/s/^  \([a-z]*\) .*/\1/p' <<<"$help" | tr '\n' ' ')
    if [[ -z $command ]]; then
        if [[ -n $option ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_imagegraft_options <<<"$help")" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands help" -- "$cur")
        fi
        return
    fi
    if [[ $command == help ]]; then
        ((at == COMP_CWORD - 1)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi
    [[ " $commands" == *" $command "* ]] || return
    if [[ -n $option ]]; then
        mapfile -t COMPREPLY < <(compgen -W \
            "$("$program" "$command" --help 2>/dev/null | _imagegraft_options)" -- "$cur")
        return
    fi
    # One name a line, as it is: a name with a space or a "*" is one candidate.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _imagegraft imagegraft
