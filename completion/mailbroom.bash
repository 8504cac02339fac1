# bash completion for mailbroom(1): its flags and long options, file names for --password-file,
# --tls-trust-file and --config (and folders for --state-dir), variable names for --password-env, commands for -e and --password-command, the mechanisms of
# --auth and host names for the server argument.
# Installed as share/bash-completion/completions/mailbroom; it needs nothing from the
# bash-completion package, so it also works when sourced by hand.

_mailbroom() {
    local flags='-v -s -d -t -e'
    local long='--password-file= --password-env= --password-command= --starttls --auth= --timeout= --max-time= --jobs= --no-pipelining --quiet --match= --ignore-case --larger-than= --older-than= --age-from= --state-dir= --keep-newest= --keep-under= --report= --summary --syslog --retry= --wait-lock --shard= --jitter= --run-max-time= --config= --account= --all-accounts --parallel= --help --version --tls-trust-file= --tls-fingerprint= --tls-min-version= --server-info --print-config --oauth2= --oauth2-client-id= --oauth2-client-secret-file= --oauth2-scope= --oauth2-tenant= --oauth2-auth-url= --oauth2-device-url= --oauth2-token-url= --oauth2-login'
    # The options that take a value, which may also come as the next word ("--timeout 60").
    local valued=' --password-file --password-env --password-command --auth --timeout --max-time --jobs --match --larger-than --older-than --age-from --state-dir --keep-newest --keep-under --report --retry --shard --jitter --run-max-time --config --account --parallel --tls-trust-file --tls-fingerprint --tls-min-version --oauth2 --oauth2-client-id --oauth2-client-secret-file --oauth2-scope --oauth2-tenant --oauth2-auth-url --oauth2-device-url --oauth2-token-url '
    COMPREPLY=()

    # Bash splits words at "=" and ":" (COMP_WORDBREAKS): "--password-file=~/pw" arrives as
    # "--password-file", "=", "~/pw". Glue such pieces back together to see whole arguments.
    local -a words=()
    local i piece
    for ((i = 0; i <= COMP_CWORD; i++)); do
        piece=${COMP_WORDS[i]}
        if ((${#words[@]} > 0)) && [[ $piece == [=:] || ${words[-1]} == *[=:] ]]; then
            words[-1]+=$piece
        else
            words+=("$piece")
        fi
    done
    local cur=${words[-1]}

    # Flags are read only before the server argument; count the arguments from the server on.
    # The value of "--name value" is no server.
    local positionals=0
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        if ((positionals == 0)) && [[ $valued == *" ${words[i - 1]} "* ]]; then
            continue
        fi
        if ((positionals > 0)) || [[ ${words[i]} != -* ]]; then
            ((positionals++))
        fi
    done
    # A value in a word of its own is completed as after "=".
    if ((${#words[@]} > 2)) && [[ $valued == *" ${words[-2]} "* ]]; then
        cur="${words[-2]}=$cur"
    fi
    if ((positionals > 0)); then
        return 0 # the user name and the password are nobody's business but the user's
    fi

    case $cur in
    --password-file=* | --config=* | --state-dir=* | --tls-trust-file=* | --oauth2-client-secret-file=*)
        # Readline completes only the text after the "=", so the answers leave the option out.
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "${cur#*=}"))
        compopt -o filenames 2>/dev/null
        ;;
    --password-env=*)
        COMPREPLY=($(compgen -e -- "${cur#*=}"))
        ;;
    --password-command=*)
        local IFS=$'\n'
        COMPREPLY=($(compgen -c -- "${cur#*=}"))
        ;;
    --auth=*)
        COMPREPLY=($(compgen -W 'user plain xoauth2 oauthbearer' -- "${cur#*=}"))
        ;;
    --report=*)
        COMPREPLY=($(compgen -W 'json text' -- "${cur#*=}"))
        ;;
    --age-from=*)
        COMPREPLY=($(compgen -W 'received date first-seen' -- "${cur#*=}"))
        ;;
    --tls-min-version=*)
        COMPREPLY=($(compgen -W '1.2 1.3' -- "${cur#*=}"))
        ;;
    --oauth2=*)
        COMPREPLY=($(compgen -W 'google microsoft custom' -- "${cur#*=}"))
        ;;
    --*=*) ;; # a number or an expression: nothing to offer
    --*)
        COMPREPLY=($(compgen -W "$long" -- "$cur"))
        ;;
    -e?*)
        local IFS=$'\n'
        COMPREPLY=($(compgen -P -e -c -- "${cur#-e}"))
        ;;
    -*)
        COMPREPLY=($(compgen -W "$flags $long" -- "$cur"))
        ;;
    *)
        COMPREPLY=($(compgen -A hostname -- "$cur"))
        ;;
    esac
    # An option that takes a value is completed up to its "=", where the value follows at once.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}

complete -F _mailbroom mailbroom
