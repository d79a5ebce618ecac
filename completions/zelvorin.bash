# Bash completion for the zelvorin programs. The options come from each
# program's own --help, which prints its option rows, so they never drift;
# operands and FILE values complete as file names. Needs bash alone, not
# the bash-completion package's helpers.

# The options of a program as it prints them: "--name" or "--name=".
_zelvorin_options()
{
    command "$1" --help 2>/dev/null | sed -n 's/^  \(--[a-z0-9][a-z0-9-]*=\{0,1\}\).*/\1/p'
}

_zelvorin_files()
{
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$1"))
    compopt -o filenames 2>/dev/null
}

_zelvorin_complete()
{
    local cur="${COMP_WORDS[COMP_CWORD]}" word i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; ++i)); do
        if [ "${COMP_WORDS[i]}" = -- ]; then
            _zelvorin_files "$cur"
            return 0
        fi
    done
    # zelvorin takes one file and no options: asking it for help would
    # read a file named --help.
    if [ "${1##*/}" != zelvorin ] && [[ "$cur" == -* ]]; then
        if [[ "$cur" == --*=* ]]; then
            # A FILE value, as in --palette-out=FILE, is a file name.
            local option="${cur%%=*}"
            if command "$1" --help 2>/dev/null | grep -q "^  $option=FILE "; then
                local IFS=$'\n'
                COMPREPLY=($(compgen -f -P "$option=" -- "${cur#*=}"))
            fi
            return 0
        fi
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_zelvorin_options "$1")" -- "$cur"))
        if [ "${#COMPREPLY[@]}" -eq 1 ] && [[ "${COMPREPLY[0]}" == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi
    _zelvorin_files "$cur"
    return 0
}

complete -F _zelvorin_complete zelvorin palsheet palconv palfind palpatch palfit
