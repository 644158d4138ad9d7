# bash completion for qvt. Commands, each command's options, archive files
# (*.qvt, *.qv) in the archive position and, for extract, test and delete,
# the entry names of that archive.
_qvt() {
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="list info exists deleted-size set-texts add extract delete compact check test"
    local password="--password --ask-password --password-env --password-file"
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]} options=""
    case $command in
        add) options="--name --replace --update --exclude --verbose --quiet --stop-file --fast --best --any-password $password" ;;
        extract) options="--directory --output --keep-old-files --exclude --verbose --quiet --stop-file --any-password $password" ;;
        test) options="--exclude --verbose --quiet --any-password $password" ;;
        delete) options="--exclude --verbose" ;;
        list) options="--xml --raw --json" ;;
        info) options="--brief" ;;
        check) options="--test --repair --quiet --any-password $password" ;;
        compact) options="--quiet" ;;
        set-texts) options="--pt $password" ;;
    esac
    case $prev in
        -C | --directory)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -o | --output | --stop-file | --password-file)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -n | --name | -x | --exclude | --password | -p | --password-env | --pt)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        return
    fi
    # The first word after the command is the archive.
    local i archive=""
    for ((i = 2; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -C | --directory | -o | --output | --stop-file | --password-file | -n | --name | -x | --exclude | \
                --password | -p | --password-env | --pt) ((i++)) ;;
            -*) ;;
            *)
                archive=${COMP_WORDS[i]}
                break
                ;;
        esac
    done
    if [ -z "$archive" ]; then
        COMPREPLY=($(compgen -f -X '!*.@(qvt|qv)' -- "$cur") $(compgen -d -- "$cur"))
        return
    fi
    case $command in
        extract | test | delete | exists)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(qvt list --json "$archive" 2>/dev/null |
                grep -o '"name":"[^"]*"' | sed 's/^"name":"//; s/"$//')" -- "$cur"))
            ;;
        add) COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
}
shopt -s extglob 2>/dev/null
complete -o filenames -F _qvt qvt
