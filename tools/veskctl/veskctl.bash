# bash completion of veskctl: commands, options, message types and the
# members of a type's request, read from `veskctl describe`. Durations are
# seconds, or carry a unit (500ms, 2s, 1min): offered after the options that
# take one.

# The request members of type $1 as send takes them (nested ones joined with
# dots), from the indented request section of `veskctl describe TYPE`.
_veskctl_members()
{
    "$1" describe "$2" 2>/dev/null | awk '
        /^request / { in_request = 1; next }
        /^reply /   { in_request = 0 }
        in_request && /^  / {
            match($0, /^ */); depth = RLENGTH / 2
            name[depth] = $1
            path = name[1]
            for (i = 2; i <= depth; i++) path = path "." name[i]
            if ($0 !~ /members below$/) print path
        }'
}

_veskctl()
{
    local cur prev words cword
    # ":" joins URLs back into one word; "=" still splits member=value, so
    # a value is the word after a "=".
    _init_completion -n : || return

    local commands="serve ping send describe logs watch wait monitor"
    local command="" type="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --url | --timeout | --listen | --upstream | --json-input | -c | --count | -i | --interval | -p | --period | --pid | --name | --since)
                ((i++)) ;;
            -* | =) ;;
            *)
                if [[ -z $command ]]; then
                    command=${words[i]}
                elif [[ -z $type && ($command == send || $command == describe) ]]; then
                    type=${words[i]}
                fi
                ;;
        esac
    done

    case $prev in
        --url | --listen | --upstream)
            COMPREPLY=($(compgen -W "ipc:// abstract:// tcp://" -- "$cur"))
            __ltrim_colon_completions "$cur"
            compopt -o nospace
            return ;;
        --timeout | -i | --interval | -p | --period)
            # A bare number is seconds.
            COMPREPLY=($(compgen -W "1 2 5 10 30 500ms 2s 1min" -- "$cur"))
            return ;;
        --since)
            COMPREPLY=($(compgen -W "-30s -5min -1min HH:MM:SS" -- "$cur"))
            return ;;
        --json-input)
            # JSON inline, @FILE or - for standard input.
            if [[ $cur == @* ]]; then
                COMPREPLY=($(compgen -f -- "${cur#@}"))
                COMPREPLY=("${COMPREPLY[@]/#/@}")
            else
                COMPREPLY=($(compgen -W "- @" -- "$cur"))
                compopt -o nospace
            fi
            return ;;
        --name)
            COMPREPLY=($(compgen -W "veskctl quenvaled" -- "$cur"))
            return ;;
        -c | --count | --pid)
            return ;;
    esac

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands --url --timeout --help --version" -- "$cur"))
        return
    fi

    local options
    case $command in
        serve) options="--async" ;;
        ping) options="--count --interval --json" ;;
        send) options="--json --json-input" ;;
        describe) options="--json" ;;
        logs) options="--merge --all --follow --pid --name --since" ;;
        watch) options="--period" ;;
        wait) options="--timeout" ;;
        monitor) options="--listen --upstream --verbose --json --show-secrets" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        return
    fi

    case $command in
        send | describe)
            if [[ -z $type ]]; then
                local types
                types=$("${words[0]}" describe 2>/dev/null | awk 'NR > 1 { print $2 }')
                COMPREPLY=($(compgen -W "$types" -- "$cur"))
            elif [[ $command == send ]]; then
                if [[ $prev == = ]]; then
                    # A value from a file (@PATH): complete the path.
                    if [[ $cur == @* ]]; then
                        COMPREPLY=($(compgen -f -- "${cur#@}"))
                        COMPREPLY=("${COMPREPLY[@]/#/@}")
                    fi
                else
                    local members
                    members=$(_veskctl_members "${words[0]}" "$type")
                    COMPREPLY=($(compgen -W "$members" -S = -- "$cur"))
                    compopt -o nospace
                fi
            fi
            ;;
    esac
}
complete -F _veskctl veskctl
