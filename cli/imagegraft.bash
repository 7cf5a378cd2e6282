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
    local program=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    # Bash splits "--wait=5" into "--wait" "=" "5": the option is the word before the "=".
    ((COMP_CWORD > 1)) && [[ $prev == = ]] && prev=${COMP_WORDS[COMP_CWORD - 2]}
    # Options that take a value: a number, or a section name, is no file.
    case $prev in
        --wait | --length | --section) return ;;
    esac
    # The command is the first word that is no option (nor the value of --wait).
    local i command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --wait) [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++)); ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]} && break ;;
        esac
    done
    local help commands
    help=$("$program" --help 2>/dev/null)
    commands=$(sed -n '/^Commands:/,/^$/s/^  \([a-z]*\) .*/\1/p' <<<"$help" | tr '\n' ' ')
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_imagegraft_options <<<"$help")" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands help" -- "$cur")
        fi
        return
    fi
    if [[ $command == help ]]; then
        ((i == COMP_CWORD - 1)) && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi
    [[ " $commands" == *" $command "* ]] || return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W \
            "$("$program" "$command" --help 2>/dev/null | _imagegraft_options)" -- "$cur")
        return
    fi
    # One name a line, as it is: a name with a space or a "*" is one candidate.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _imagegraft imagegraft
