# Bash completion for the zelvorin programs. The options come from each
# program's own --help, which prints its option rows, so they never drift;
# operands and FILE values complete as file names, and the values of an
# option that takes a choice from the table below, which the suite holds
# to each program's --help. Needs bash alone, not the bash-completion
# package's helpers.

# The options of a program as it prints them: "--name" or "--name=".
_zelvorin_options()
{
    command "$1" --help 2>/dev/null | sed -n 's/^  \(--[a-z0-9][a-z0-9-]*=\{0,1\}\).*/\1/p'
}

# The values of an option that takes a choice, one a line: PROGRAM OPTION.
_zelvorin_choices()
{
    case "$1 $2" in
    *" --rule") printf '%s\n' truncate round nearest ;;
    *" --levels") printf '%s\n' console linear blastem step34 step32 ;;
    *" --from" | "palconv --to" | "palfit --palette-format")
        printf '%s\n' md md-le megpal jasc riff rgb gpl act hex asm c aco ase aseprite txt png ;;
    "palfind --kernel") printf '%s\n' avx512-gfni avx512-vbmi avx512 avx2 scalar ;;
    "palfit --dither") printf '%s\n' none ordered diffusion ;;
    "palfit --for") printf '%s\n' image sprite tileset ;;
    "palpatch --checksum") printf '%s\n' auto fix sgdk keep ;;
    esac
}

# COMPREPLY for the value of OPTION begun as VALUE, each word after PREFIX:
# a file name for FILE, a choice from the table, the last of a list of
# them (--levels=A,B,...) after its commas.
_zelvorin_value()
{
    local program="$1" option="$2" value="$3" prefix="$4" help
    help=$(command "$program" --help 2>/dev/null)
    local IFS=$'\n'
    if printf '%s\n' "$help" | grep -q "^  $option=FILE[ :[]"; then
        COMPREPLY=($(compgen -f -P "$prefix" -- "$value"))
        return 0
    fi
    if printf '%s\n' "$help" | grep -q "^  $option=[A-Z]*,"; then
        prefix="$prefix${value%"${value##*,}"}"
        value="${value##*,}"
    fi
    COMPREPLY=($(compgen -W "$(_zelvorin_choices "${program##*/}" "$option")" -P "$prefix" -- "$value"))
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
    if [ "${1##*/}" = zelvorin ]; then
        _zelvorin_files "$cur"
        return 0
    fi
    # Where = breaks words (bash's COMP_WORDBREAKS), "--rule=r" comes as
    # "--rule", "=", "r": the value alone is completed.
    local before="${COMP_WORDS[COMP_CWORD-1]}"
    if [ "$cur" = = ] && [[ "$before" == --* ]]; then
        _zelvorin_value "$1" "$before" "" ""
        return 0
    fi
    if [ "$before" = = ] && [ "$COMP_CWORD" -ge 2 ] && [[ "${COMP_WORDS[COMP_CWORD-2]}" == --* ]]; then
        _zelvorin_value "$1" "${COMP_WORDS[COMP_CWORD-2]}" "$cur" ""
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        if [[ "$cur" == --*=* ]]; then
            _zelvorin_value "$1" "${cur%%=*}" "${cur#*=}" "${cur%%=*}="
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
