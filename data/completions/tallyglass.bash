# bash completion for tallyglass

_tallyglass() {
    local cur prev
    _init_completion || return

    case $prev in
        --format)
            COMPREPLY=($(compgen -W 'text json waybar' -- "$cur"))
            return
            ;;
        --notification-state)
            COMPREPLY=($(compgen -W 'notDetermined denied authorized provisional unknown' -- "$cur"))
            return
            ;;
        --codex-path)
            _filedir
            return
            ;;
        --fixture)
            _filedir json
            return
            ;;
        --poll-interval)
            return
            ;;
    esac

    COMPREPLY=($(compgen -W '--once --watch --format --help --version --codex-path --fixture
        --notification-state --poll-interval --disable-codex-fallbacks' -- "$cur"))
} &&
    complete -F _tallyglass tallyglass
