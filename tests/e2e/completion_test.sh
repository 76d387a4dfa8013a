#!/usr/bin/env bash
# The bash completion as bash drives it: COMP_WORDS and COMP_CWORD set,
# the function called, COMPREPLY read. Ports come from the built vizor.
#   completion_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$build_dir/main:$PATH" VIZOR_PORTS=/dev/null XDG_STATE_HOME=$work/state
unset DISPLAY WAYLAND_DISPLAY
shopt -s extglob
source "$source_dir/packaging/vizor.bash-completion"

failures=0
# complete LINE -> COMPREPLY, one a line, sorted
complete_line() {
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _vizor vizor "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {  # LINE EXPECTED (words, space separated, sorted)
    local got
    got=$(complete_line "$1" | tr '\n' ' ' | sed 's/ $//')
    if [[ $got != "$2" ]]; then
        echo "FAIL '$1': got '$got', expected '$2'"
        failures=$((failures + 1))
    fi
}

[[ $(complete -p vizor) == "complete -F _vizor vizor" ]] || { echo "FAIL complete -p"; failures=$((failures + 1)); }
cd "$work" && mkdir Data && touch a.mot b.txt Data/c.mot
expect "vizor up" "update"
expect "vizor --json upd" "update"
expect "vizor update --w" "--wait-loader"
expect "vizor identify --w" ""
expect "vizor update CO" "COM1"
expect "vizor update " "/dev/null COM1"
expect "vizor update COM1 --language GE" "GERMAN"
expect "vizor check " "Data a.mot"
expect "vizor help id" "identify"
expect "vizor rec" "recover"
expect "vizor recover --y" "--yes"
expect "vizor recover COM1 --brand Vexa" "Vexa VexaUK"
expect "vizor recover " "/dev/null COM1"
expect "vizor history --" "--help --json --last --port --quiet --verbose --version"
expect "vizor history --port CO" "COM1"
expect "vizor update --b" ""
if ((failures == 0)); then echo "completion: all cases pass"; fi
exit $((failures > 0))
